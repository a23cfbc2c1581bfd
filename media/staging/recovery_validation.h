#pragma once
// The check a repaired recording passes before it is published: read back
// from its work file while the writer's muxer context stays open, it must
// hold the same streams and teletext descriptors, decode completely without
// a single error, keep rising decoding times, hold exactly the planned
// number of pictures, and carry its DVB teletext unchanged in payload and in
// timing against the video.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "media/copy/export_progress.h"
#include "media/staging/recovery_writer.h"

struct AVFormatContext;

namespace veltrane::media::staging::recovery {

struct RecoveryValidation {
  bool full_decode_validated = true;  // false when teletext could not be decoded in this build
  std::vector<std::string> validation_methods;  // by output index
};

// Validates the file at `path` (the writer's work file) against `muxer`, the
// writer's context, and `written`'s teletext audits and first video time.
// `expected_video_frames` is the plan's retained count. Throws the
// validation's failure texts, the decoders' own and "Recovery cancelled".
RecoveryValidation validate_output(const std::filesystem::path& path, std::uint64_t expected_video_frames,
                                   const AVFormatContext* muxer, std::vector<TeletextAudit>& written_teletext,
                                   std::int64_t source_first_video_pts_90k, copy::ExportProgressReporter& progress,
                                   const std::filesystem::path& cancel_file);

// The text of a picture count that differs from the plan: the timestamps
// never decoded in ascending order, listed while the list is at most 300
// characters long (the entry that passes 300 is still written).
std::string frame_count_mismatch_text(std::uint64_t expected, std::uint64_t decoded,
                                      const std::set<std::int64_t>& missing);

// Test seam: while one exists, validate_output acts as a build without a DVB
// teletext decoder, so that branch is tested on builds that have one.
class ScopedHiddenTeletextDecoder {
 public:
  ScopedHiddenTeletextDecoder();
  ~ScopedHiddenTeletextDecoder();
  ScopedHiddenTeletextDecoder(const ScopedHiddenTeletextDecoder&) = delete;
  ScopedHiddenTeletextDecoder& operator=(const ScopedHiddenTeletextDecoder&) = delete;

 private:
  bool previous_;
};

}  // namespace veltrane::media::staging::recovery
