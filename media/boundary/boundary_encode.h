#pragma once
// Re-encoding exactly the display frames [first_frame, end_frame) of a source's
// video into a video-only Matroska segment whose stream matches the source's
// closely enough to be joined with packets copied from it.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/step_outcome.h"

namespace veltrane::media {

// Fade request of one exported range. Times are seconds on the output
// timeline; `start_pts` is the range's first pts in the source video's time base.
struct VideoFadeRange {
  bool enabled = false;
  double fade_in_seconds = 0.0;
  double fade_out_seconds = 0.0;
  double clip_duration_seconds = 0.0;  // 0 asks for a one-picture fade-in
  double timeline_offset_seconds = 0.0;
  std::int64_t start_pts = 0;
  std::uint64_t fade_in_end_frame = 0;
  std::uint64_t fade_out_start_frame = std::numeric_limits<std::uint64_t>::max();
};

// (text, fraction 0..1); may be empty.
using BoundaryProgress = std::function<void(const char*, double)>;

// "boundary-encode-report-v5" on success; otherwise a text holding the key
// "error". A failed run leaves nothing at `output` that was not there before.
std::string encode_mkv_boundary(const std::string& source, const std::string& output, std::uint64_t first_frame,
                                std::uint64_t end_frame, const BoundaryProgress& progress,
                                const VideoFadeRange& fade, bool keep_source_reordering, bool short_gop);

// The same encode as a value: passed with the report, or failed with its phase
// and FFmpeg code.
core::StepOutcome encode_mkv_boundary_outcome(const std::string& source, const std::string& output,
                                              std::uint64_t first_frame, std::uint64_t end_frame,
                                              const BoundaryProgress& progress, const VideoFadeRange& fade,
                                              bool keep_source_reordering, bool short_gop);

}  // namespace veltrane::media
