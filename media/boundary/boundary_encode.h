#pragma once
// Re-encoding exactly the display frames [first_frame, end_frame) of a source's
// video into a video-only Matroska segment whose stream matches the source's
// closely enough to be joined with packets copied from it.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "core/step_outcome.h"

namespace veltrane::media::boundary {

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

// What an encode learns of the source as a whole: by decoding its first
// pictures (how they are coded, HDR10 metadata) and from its index. Every boundary of one source finds the same, so a
// caller encoding several boundaries of one source passes one value to all:
// the first encode fills it, the others skip the decoding.
struct BoundarySourceProbes {
  std::optional<int> field_order;  // an AVFieldOrder
  bool field_coding_uniform = true;  // the first pictures all coded alike
  // Whether the index proves every picture on one frame grid.
  std::optional<bool> verified_constant_frame_timing;
  std::optional<std::string> hdr10_x265_parameters;
};

// The same encode as a value: passed with the report, or failed with its phase
// and FFmpeg code. `probes`, when given, holds what earlier encodes of the
// same source found, and takes what this one finds.
core::StepOutcome encode_mkv_boundary_outcome(const std::string& source, const std::string& output,
                                              std::uint64_t first_frame, std::uint64_t end_frame,
                                              const BoundaryProgress& progress, const VideoFadeRange& fade,
                                              bool keep_source_reordering, bool short_gop,
                                              BoundarySourceProbes* probes = nullptr);

}  // namespace veltrane::media::boundary
