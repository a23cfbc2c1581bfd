#pragma once
// Fades on the output timeline of an edit: the fade-in starts at the first
// frame of the first export range, the fade-out ends at the last frame of the
// last one. Places every export range on that timeline and fills, per range,
// the fade request of the smart range export and the timeline offset of the
// transcoder. Internal to the edit export.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/boundary/boundary_encode.h"
#include "media/export/edit_ranges.h"

namespace veltrane::media::exporting {

struct ProbedSource;

struct ExportFadeTiming {
  // One entry per export range, in range order.
  std::vector<boundary::VideoFadeRange> fades;
  std::vector<double> offsets_seconds;
  // Sum of the range durations, the last frame's duration included; set only
  // when a fade is requested.
  std::optional<double> timeline_duration_seconds;
  // Empty on success; else "Cannot inspect fade timing", "No video for fade
  // timing" or "Exact fade timestamps unavailable".
  std::string error;
};

// Without a fade (neither duration above 0) the neutral value and offset 0 for
// every range, with no look at the source. Otherwise the exact timestamps of
// frames [0, frame_count) of the first video stream that is not cover art, from
// the navigation cache, the presentation-timestamp index, or a navigation
// built now. Fade lengths are cut to the output's length (the start of its
// last frame) and, when together longer, shrunk in proportion to fill it.
ExportFadeTiming export_fade_timing(const std::string& input, std::uint64_t frame_count,
                                   const std::vector<FrameRange>& ranges, double fade_in_seconds,
                                   double fade_out_seconds);
// The same from `probed`, `input` opened with its stream information (see
// probed_source.h); `input` names it for its indexes.
ExportFadeTiming export_fade_timing(const ProbedSource& probed, const std::string& input, std::uint64_t frame_count,
                                   const std::vector<FrameRange>& ranges, double fade_in_seconds,
                                   double fade_out_seconds);

}  // namespace veltrane::media::exporting
