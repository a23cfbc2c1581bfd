#pragma once
// Between display frames and microseconds over the presentation times of a
// decoded frame index.

#include <cstdint>
#include <vector>

namespace veltrane::project::interchange {

// Microseconds of display frame `frame` after the first frame, computed in
// 80-bit precision; frames past the list continue at the last step. 0 for an
// empty list or a time base term below 1.
std::uint64_t frame_microseconds(const std::vector<std::int64_t>& frame_pts, std::int64_t time_base_num,
                                 std::int64_t time_base_den, std::uint64_t frame);

// The first display frame whose pts is at or after `microseconds` past the
// first frame (rounded to the nearest tick); the list's size when none is.
std::uint64_t frame_at_microseconds(const std::vector<std::int64_t>& frame_pts, std::int64_t time_base_num,
                                    std::int64_t time_base_den, std::uint64_t microseconds);

}  // namespace veltrane::project::interchange
