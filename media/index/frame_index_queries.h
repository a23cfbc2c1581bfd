#pragma once
// Questions answered from a decoded frame index text ("video-frame-index-v2" or
// its sample form) without decoding anything: one frame's timestamp, the
// compact navigation projection, and the timing of a decode sample.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane::media {

// The "pts" of the record whose "display_frame" is `frame`; empty when there is none.
std::optional<std::int64_t> frame_pts_from_decoded_index(std::string_view index, std::uint64_t frame);

// "worker-navigation-v1": timestamps, key frames, picture letters ('D' for IDR)
// and corrupt frames of a complete index. An error object comes back unchanged;
// anything malformed gives the "invalid complete decoded index" object.
std::string navigation_projection_from_decoded_index(std::string_view index, bool accept_sample);
std::string navigation_from_decoded_index(std::string_view index);

// (timed frames, seconds) of a "video-frame-index-sample-v1" report; empty when
// the report is not a usable sample.
std::optional<std::pair<std::uint64_t, double>> index_sample_timing(std::string_view report);

}  // namespace veltrane::media
