/*
 * Runs one table of frame-range edits through two functions: one turns a raw list of removed
 * ranges into a sorted, merged, clipped list, the other returns the frames that remain. Both get
 * the same raw input, so the two expected lists in a case must be complements within the frame
 * count. Ranges are half-open: {10, 20} and {20, 30} share no frame, yet merge into {10, 30}.
 */
#include "media/export/edit_ranges.h"

#include <gtest/gtest.h>

#include <limits>

using veltrane::media::exporting::FrameRange;
using veltrane::media::exporting::kept_ranges_for_edits;
using veltrane::media::exporting::normalize_removed_ranges;

namespace {

// As a frame count and range end this leaves no headroom: adding one to such an end would wrap to
// zero.
constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();

struct EditCase {
  const char* name;
  std::uint64_t frame_count;
  std::vector<FrameRange> removed;
  std::vector<FrameRange> normalised;
  std::vector<FrameRange> kept;
};

TEST(EditRanges, NormalisedAndKeptRanges) {
  const std::vector<EditCase> cases = {
      {"empty source", 0, {{0, 10}, {5, 1}}, {}, {}},
      {"nothing removed", 100, {}, {}, {{0, 100}}},
      {"touching ranges merge", 100, {{10, 20}, {20, 30}}, {{10, 30}}, {{0, 10}, {30, 100}}},
      {"reversed and empty ranges vanish", 100, {{50, 40}, {5, 5}}, {}, {{0, 100}}},
      {"range past the end is cut", 100, {{90, 200}}, {{90, 100}}, {{0, 90}}},
      {"range after the end vanishes", 100, {{150, 200}}, {}, {{0, 100}}},
      {"everything removed", 100, {{0, 100}}, {{0, 100}}, {}},
      {"unsorted and overlapping", 100, {{30, 40}, {0, 10}, {35, 60}}, {{0, 10}, {30, 60}}, {{10, 30}, {60, 100}}},
      {"contained range and equal starts", 100, {{10, 50}, {20, 30}, {10, 15}}, {{10, 50}}, {{0, 10}, {50, 100}}},
      {"one frame apart stays apart", 10, {{2, 3}, {4, 5}}, {{2, 3}, {4, 5}}, {{0, 2}, {3, 4}, {5, 10}}},
      {"largest frame numbers", all_ones, {{all_ones - 1, all_ones}, {0, 1}},
       {{0, 1}, {all_ones - 1, all_ones}}, {{1, all_ones - 1}}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_removed_ranges(c.frame_count, c.removed), c.normalised);
    EXPECT_EQ(kept_ranges_for_edits(c.frame_count, c.removed), c.kept);
  }
}

}  // namespace
