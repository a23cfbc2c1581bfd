#pragma once
// The private file a staged input hands on in place of its source. It is
// named output + ".veltrane-" + label + "-" + clock count + extension and lies
// in the run's registered work directory beside the output (beside the output
// itself without a source or a usable registry), so that a killed run's copy
// goes with the next sweep. It becomes visible only when its writer has audited it: the
// muxer writes into a work file, which moves to the first name not taken by
// anything (a later clock count when a name is taken), and the file this
// object published, and only that file, is removed with the object.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/workspace/run_work_directory.h"
#include "platform/files.h"

namespace veltrane::media::ffmpeg {
class MuxedOutput;
}

namespace veltrane::media::staging {

// The staging name for clock count `count`. An output name too long for the
// whole to fit one folder entry is shortened (by platform::bounded_sibling's
// rule, never inside a UTF-8 sequence); the ".veltrane-", label, count and
// extension are kept.
std::filesystem::path staging_file_name(const std::filesystem::path& output, std::string_view label,
                                        std::int64_t count, std::string_view extension);

class StagingFile {
 public:
  // The clock counts are the system clock's own ticks; tests may stand in for it.
  using Clock = std::function<std::int64_t()>;
  // `source`: what the staged copy is made from; without one the copy lies
  // beside the output.
  StagingFile(std::filesystem::path output, std::string label, std::string extension, Clock clock = {},
              std::filesystem::path source = {});
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  StagingFile(StagingFile&&) = delete;
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();

  // Where a muxer creates its output (its work file goes beside this name).
  std::filesystem::path first_name();
  // Moves `muxed`'s finished work file to the first free staging name. 0 or a
  // negative FFmpeg error (the work file is then gone).
  int publish(ffmpeg::MuxedOutput& muxed);
  // For a writer that publishes over a name it is given (rename(2)): reserves
  // the first free staging name as an empty file (a later count for each name
  // taken), so the name is this object's before the writer starts. False when
  // no name could be reserved.
  bool reserve();
  // The writer replaced the reserved file with its output: that file is now
  // the one removed with the object.
  void adopt_replacement();
  // The published name; empty before publish succeeded.
  const std::string& path() const { return published_; }

 private:
  std::int64_t next_count();
  // The staging name for the next clock count, in the work directory.
  std::filesystem::path next_name();
  std::filesystem::path output_;
  std::string label_;
  std::string extension_;
  Clock clock_;
  std::optional<std::int64_t> last_count_;
  std::string published_;
  platform::FileIdentity identity_;
  workspace::RunWorkDirectory work_;  // removed after the published file
};

}  // namespace veltrane::media::staging
