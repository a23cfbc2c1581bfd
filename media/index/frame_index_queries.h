#pragma once
// Questions answered from a decoded frame index ("video-frame-index-v2" or its
// sample form) without decoding anything: one frame's timestamp, the compact
// navigation projection, and the timing of a decode sample. Each has a form on
// the read index and a form on its text, which reads the text once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "media/index/decoded_frame_index.h"
#include "media/index/navigation_record.h"

namespace veltrane::media::index {

// The "pts" of the record whose "display_frame" is `frame`; empty when there is none.
std::optional<std::int64_t> frame_pts_from_decoded_index(const DecodedFrameIndex& index, std::uint64_t frame);
std::optional<std::int64_t> frame_pts_from_decoded_index(std::string_view index, std::uint64_t frame);

// "worker-navigation-v1": timestamps, key frames, picture letters ('D' for IDR)
// and corrupt frames of a complete index. Empty for an index with no frames, a
// sample without `accept_sample`, or one without its uuid or time base.
std::optional<NavigationRecord> navigation_projection(const DecodedFrameIndex& index, bool accept_sample);

// {"schema":"worker-navigation-v1","error":"invalid complete decoded index"}
extern const std::string_view invalid_decoded_index_projection;

// The projection's text. An error object comes back unchanged; anything
// malformed gives the "invalid complete decoded index" object.
std::string navigation_projection_from_decoded_index(std::string_view index, bool accept_sample);
std::string navigation_from_decoded_index(std::string_view index);

// (timed frames, seconds) of a sample index; empty when it is not a usable sample.
std::optional<std::pair<std::uint64_t, double>> index_sample_timing(const DecodedIndexHeader& header);
std::optional<std::pair<std::uint64_t, double>> index_sample_timing(std::string_view report);

}  // namespace veltrane::media::index
