#pragma once
// Between display frames and microseconds: the compact navigation text of a
// decoded frame index and the two conversions over its presentation times.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::worker {

// "worker-navigation-v1" with the index's uuid, time base, frame count,
// key frames and the pts of every frame whose pts is an integer (so
// "frame_pts" may be shorter than "frame_count"). A text holding "error" comes
// back unchanged; one without key frames and frames gives the
// "invalid frame index" error text.
std::string navigation_report(std::string_view index);

// Microseconds of display frame `frame` after the first frame, computed in
// 80-bit precision; frames past the list continue at the last step. 0 for an
// empty list or a time base term below 1.
std::uint64_t frame_microseconds(const std::vector<std::int64_t>& frame_pts, std::int64_t time_base_num,
                                 std::int64_t time_base_den, std::uint64_t frame);

// The first display frame whose pts is at or after `microseconds` past the
// first frame (rounded to the nearest tick); the list's size when none is.
std::uint64_t frame_at_microseconds(const std::vector<std::int64_t>& frame_pts, std::int64_t time_base_num,
                                    std::int64_t time_base_den, std::uint64_t microseconds);

}  // namespace veltrane::worker
