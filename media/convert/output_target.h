#pragma once
// Where the container writers of this folder put their file. By default a
// work file beside the output (ffmpeg::MuxedOutput), published over the output
// only once the writer's audit passed. A caller that reserved its output file
// itself and must keep that file's identity (a staging file it validates and
// promotes on its own) hands the reservation over instead: the file is then
// written in place, checked to be the reserved one, and on failure truncated
// to nothing but never removed. A caller that reserved the output's name as an
// empty file only to hold it hands over the release of that name: the work
// file takes the name once it is given up, never replacing what stands there.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "media/foundation/ffmpeg/muxed_output.h"
#include "platform/files.h"

struct AVFormatContext;

namespace veltrane::media::convert {

// An output file its caller created and keeps: where it is and which file it is.
struct ReservedOutputFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Every call returns 0 or a negative FFmpeg error.
class ConvertOutput {
 public:
  ConvertOutput() = default;
  explicit ConvertOutput(const ReservedOutputFile& reserved) : reserved_(reserved) {}
  explicit ConvertOutput(platform::ReleaseReservation release) : release_(std::move(release)) {}
  ConvertOutput(const ConvertOutput&) = delete;
  ConvertOutput& operator=(const ConvertOutput&) = delete;
  ~ConvertOutput() { discard(); }

  int create(const std::filesystem::path& target, const char* format_name);
  // The work file, or the reserved file opened without following links,
  // checked against its reservation and truncated.
  int open_file();
  int close_file();
  // Moves the work file to the target (replacing, or only onto a free name;
  // onto the released name alone when a release was handed over), or syncs
  // the reserved file.
  int publish(ffmpeg::MuxedOutput::Publish mode = ffmpeg::MuxedOutput::Publish::replace);
  // Frees the muxer; removes the work file, or empties the reserved file,
  // unless published.
  void discard();

  AVFormatContext* context() const { return muxed_.context(); }
  // The muxed output underneath, to which packets are handed over.
  ffmpeg::MuxedOutput& muxed() { return muxed_; }
  const ffmpeg::MuxedOutput& muxed() const { return muxed_; }
  // A name that reads the written file back while it is open.
  std::filesystem::path written_path() const;
  bool in_place() const { return reserved_.has_value(); }
  // The output's name is the caller's reservation, not a file to keep.
  bool name_reserved() const { return reserved_.has_value() || static_cast<bool>(release_); }

 private:
  ffmpeg::MuxedOutput muxed_;
  std::optional<ReservedOutputFile> reserved_;
  platform::ReleaseReservation release_;
  int fd_ = -1;  // the reserved file while open
  bool published_ = false;
};

}  // namespace veltrane::media::convert
