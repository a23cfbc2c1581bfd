#pragma once
// The canonical form of an edit: the removed display-frame ranges of one
// source, clamped, sorted and merged, and the frames that stay. Ranges are
// half-open [first, end).

#include <cstdint>
#include <utility>
#include <vector>

namespace veltrane::media::exporting {

using FrameRange = std::pair<std::uint64_t, std::uint64_t>;

// Every range cut at `frame_count`; empty and reversed ranges dropped; sorted
// by first frame; overlapping or touching ranges merged into one.
std::vector<FrameRange> normalize_removed_ranges(std::uint64_t frame_count, std::vector<FrameRange> ranges);

// The complement of the removed ranges inside [0, frame_count), ascending and
// non-empty; empty when nothing is kept.
std::vector<FrameRange> kept_ranges_for_edits(std::uint64_t frame_count, const std::vector<FrameRange>& removed);

}  // namespace veltrane::media::exporting
