#include "project/interchange/saved_project_export.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using veltrane::project::interchange::removed_around;
using Ranges = std::vector<veltrane::media::exporting::FrameRange>;

// The frames outside the kept segments, whatever their order and overlap.
TEST(SavedProjectExport, RemovedAroundTheKeptSegments) {
  const struct {
    Ranges kept;
    std::uint64_t frame_count;
    Ranges removed;
  } cases[] = {
      {{{100, 200}, {150, 300}}, 1000, {{0, 100}, {300, 1000}}},  // overlapping segments merge
      {{{150, 300}, {50, 160}}, 300, {{0, 50}}},                   // file order is not frame order
      {{{0, 10}, {10, 20}}, 30, {{20, 30}}},                       // touching segments leave no gap
      {{{20, 30}, {20, 25}}, 40, {{0, 20}, {30, 40}}},             // equal starts: the longer end counts
      {{{0, 500}}, 300, {}},                                       // kept beyond the frame count
      {{{10, 20}}, 0, {{0, 10}}},                                  // no frame count: only the gaps before
      {{}, 5, {{0, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removed_around(c.kept, c.frame_count), c.removed) << c.kept.size() << " kept of " << c.frame_count;
  }
}

}  // namespace
