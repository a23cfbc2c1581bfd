/*
 * Reduces raw removals to disjoint ascending ranges, then walks the gaps between them with a
 * cursor, so callers may pass unsorted or overlapping input to either function.
 */
#include "media/export/edit_ranges.h"

#include <algorithm>

namespace veltrane::media::exporting {

std::vector<FrameRange> normalize_removed_ranges(std::uint64_t frame_count, std::vector<FrameRange> ranges) {
  // Clamped in place; what stays empty is dropped before the one sort.
  std::size_t kept = 0;
  for (const FrameRange& range : ranges) {
    const std::uint64_t first = std::min(range.first, frame_count);
    const std::uint64_t end = std::min(range.second, frame_count);
    // Overwriting during the loop is sound: `kept` never passes the element being read, whose
    // bounds are already copied.
    if (first < end) ranges[kept++] = {first, end};
  }
  ranges.resize(kept);
  std::sort(ranges.begin(), ranges.end());

  std::vector<FrameRange> merged;
  merged.reserve(ranges.size());
  for (const FrameRange& range : ranges) {
    // Sorting makes the last merged range the only candidate; {0,10} and {10,20} become {0,20}.
    if (!merged.empty() && merged.back().second >= range.first) {
      // The maximum matters for nested ranges: {20,30} must not shorten {0,100}.
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

std::vector<FrameRange> kept_ranges_for_edits(std::uint64_t frame_count, const std::vector<FrameRange>& removed) {
  std::vector<FrameRange> kept;
  std::uint64_t cursor = 0;
  for (const FrameRange& range : normalize_removed_ranges(frame_count, removed)) {
    // With 100 frames and {0,10}, {40,50} removed, nothing precedes frame 0, {10,40} is kept here
    // and {50,100} after the loop.
    if (cursor < range.first) kept.emplace_back(cursor, range.first);
    cursor = std::max(cursor, range.second);
  }
  if (cursor < frame_count) kept.emplace_back(cursor, frame_count);
  return kept;
}

}  // namespace veltrane::media::exporting
