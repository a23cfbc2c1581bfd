#pragma once
// The one way the engine writes a muxed file. The muxer writes into a
// platform::WorkFile in the output's folder (unnamed where the file system
// allows, so a killed process leaves nothing; else reserved exclusively, so no
// other writer, link or earlier file is ever opened), through a byte stream
// on that file's descriptor, and knows it by a "file:" URL for muxers that
// reopen their output; the work file moves over the output only when its owner says the
// file is complete, and anything short of that removes the work file alone.
// Whatever stood at the output path is never damaged by a failed write.
//
//   MuxedOutput output;
//   output.create(target, "matroska");  // muxer context, no file yet
//   ...add streams to output.context()...
//   output.open_file();                  // reserves the work file
//   ...header, packets, trailer...
//   output.close_file();                 // first write error, if any
//   ...read output.work_path() back when the file must be audited first...
//   output.publish(MuxedOutput::Publish::replace);
//
// Every call returns 0 or a negative FFmpeg error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.h"

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::ffmpeg {

// Who reads a written file: a delivered file keeps the Matroska muxer's
// CRC-32 elements; a work piece, read back only by later steps of the same
// run that write their own file from it, leaves them out (computing them
// costs as much as the rest of the write).
enum class WrittenFile { delivered, work_piece };

}  // namespace veltrane::media::ffmpeg

namespace veltrane::media::ffmpeg {

// Gives `context` a byte stream on the descriptor `*fd` (which must outlive
// the stream; MuxedOutput::close_file releases it) and the "file:" URL of
// `path`, which muxers that reopen their output (+faststart) open, under the
// local-file rule. The one descriptor writer of the engine's muxers.
int attach_descriptor_output(AVFormatContext* context, int* fd, const std::filesystem::path& path);

class MuxedOutput {
 public:
  enum class Publish {
    replace,     // rename(2) over whatever stands at the output
    no_replace,  // renameat2(RENAME_NOREPLACE): a name taken meanwhile gives AVERROR(EEXIST)
  };

  MuxedOutput() = default;
  MuxedOutput(const MuxedOutput&) = delete;
  MuxedOutput& operator=(const MuxedOutput&) = delete;
  ~MuxedOutput() { discard(); }

  // Allocates the muxer `format_name` (named explicitly: the work file's name
  // has no extension to guess from) for the output `target`, kept to local
  // files for any further open.
  int create(const std::filesystem::path& target, const char* format_name);
  // Marks the output a work piece that only later steps of the same run read
  // back: the muxers created from now on leave out CRC-32 elements, whose
  // computation costs as much as the rest of the write.
  void leave_out_checksums() { checksums_ = false; }
  // Hands over an audio packet with the samples its source records it playing
  // (payload::recorded_played_samples, taken while its duration is still on
  // its source's clock). A Matroska output, whose milliseconds would lose a
  // partial frame's length, marks one that plays fewer samples than it codes
  // as padding to discard at its end (payload::mark_partial_audio_frame),
  // before it is written: the step after it, or the player, plays the frame
  // for its own length. False only when the mark cannot be added.
  bool hand_over_played_samples(AVPacket& packet, const AVCodecParameters& parameters,
                                std::int64_t played_samples) const;
  // Reserves the work file (unless the muxer writes none) and gives the muxer
  // its byte stream. The work file's name is unique_sibling(target,
  // "veltrane-work").
  int open_file();
  // The same with the work file made by WorkFile::create(work_name): unnamed
  // where the file system allows, else `work_name` reserved exclusively (a
  // name that exists then gives AVERROR(EEXIST) and is left alone). For
  // callers whose temporary name is part of their contract.
  int open_file(const std::filesystem::path& work_name);
  // The same with a work file the caller has already reserved (for instance
  // after passing over names that were taken); the output owns it from now on.
  int open_file(platform::WorkFile work);
  // Instead of open_file, for a file its caller created and keeps (a private
  // file it removes itself): the muxer writes that file in place. It is
  // opened without following links, must be a regular file, is emptied first,
  // and is never published or removed here.
  int open_reserved_file(const std::filesystem::path& reserved);
  // Flushes and releases the byte stream: its first write error, else 0.
  int close_file();
  // Closes the byte stream if still open, then moves the work file to the target.
  int publish(Publish mode);
  // For a target its caller reserved as an empty file: `release` gives it up,
  // then the work file takes the name only while it is free; AVERROR(EEXIST)
  // when the release failed or the name was taken meanwhile. Without a
  // `release`, publish(Publish::replace).
  int publish_released(const platform::ReleaseReservation& release);
  // Closes the byte stream if still open, then moves the work file to the
  // first free name `next_name` gives (WorkFile::publish_new_first_free: never
  // replacing, unsynced, for private files deleted after use). 0, or
  // AVERROR(EEXIST) when all `attempts` names were taken, or another error.
  int publish_first_free(const std::function<std::filesystem::path()>& next_name, int attempts,
                         std::filesystem::path* published, platform::FileIdentity* identity);
  // Frees the muxer and removes the work file unless it was published.
  void discard();

  AVFormatContext* context() const { return context_; }
  const std::filesystem::path& target() const { return target_; }
  // A name that opens the work file while it is open (for audits that read it
  // back before publishing); empty before open_file.
  const std::filesystem::path& work_path() const;

 private:
  AVFormatContext* context_ = nullptr;
  std::filesystem::path target_;
  std::optional<platform::WorkFile> work_;
  int fd_ = -1;  // the byte stream's opaque value
  int reserved_fd_ = -1;  // the caller's file while open_reserved_file holds it
  bool checksums_ = true;
  bool partial_frames_ = false;
};

}  // namespace veltrane::media::ffmpeg
