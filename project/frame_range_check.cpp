/*
 * Tests half-open frame ranges against a source's frame count and words the refusal; the list
 * check runs the single-range check on each pair and stops at the first refusal.
 */
#include "project/frame_range_check.h"

namespace veltrane::project {

std::optional<std::string> frame_range_refusal(std::string_view what, std::uint64_t first, std::uint64_t end,
                                               std::optional<std::uint64_t> frame_count) {
  const std::string range = std::string(what) + " from " + std::to_string(first) + " to " + std::to_string(end);
  if (first == end) return range + " is empty: the end frame must lie after the first frame";
  if (first > end) return range + " is reversed: the end frame must lie after the first frame";
  if (!frame_count || *frame_count == 0) {
    return range + " lies outside the source: the source holds no video frames that can be counted";
  }
  // `end` is exclusive: with 100 frames, 0 to 100 passes and 0 to 101 is refused. Since first <
  // end holds here, `first` needs no test of its own.
  if (end > *frame_count) {
    return range + " ends after the source's " + std::to_string(*frame_count) +
           " frames: the end frame must be at most " + std::to_string(*frame_count);
  }
  return std::nullopt;
}

std::optional<std::string> segments_refusal(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& segments,
                                            std::optional<std::uint64_t> frame_count) {
  for (const auto& [first, end] : segments) {
    if (auto refusal = frame_range_refusal("The project's segment", first, end, frame_count)) return refusal;
  }
  // An empty list also ends here, even without a frame count, so callers deal with a project
  // without segments themselves.
  return std::nullopt;
}

}  // namespace veltrane::project
