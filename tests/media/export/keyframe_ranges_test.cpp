#include "media/export/keyframe_ranges.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_clips.h"
#include "tests/media/export/timeline_test_support.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;

TEST(KeyframeAlignedRanges, MovesEveryCutToTheNextRandomAccessFrame) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> keys;
    std::vector<FrameRange> kept;
    std::vector<FrameRange> aligned;
  } cases[] = {
      {"start and end move later", {0, 48, 96}, {{10, 60}}, {{48, 96}}},
      {"range from the first frame", {0, 48, 96}, {{0, 50}}, {{0, 96}}},
      {"no key inside or right after", {0, 48, 96}, {{50, 60}}, {}},
      {"separate ranges stay apart", {0, 48, 96}, {{0, 40}, {50, 100}}, {{0, 48}, {96, 120}}},
      {"ranges that come to touch merge", {0, 60}, {{0, 40}, {50, 100}}, {{0, 120}}},
      {"no keys: only a range from 0 survives", {}, {{0, 30}, {50, 60}}, {{0, 120}}},
      {"no keys, no range from 0", {}, {{50, 60}}, {}},
      {"unsorted keys with repeats, frame 0 missing", {96, 48, 48}, {{0, 10}, {97, 110}}, {{0, 48}}},
      {"a range already on keys is kept", {0, 48, 96}, {{48, 96}}, {{48, 96}}},
  };
  for (const auto& c : cases) {
    std::uint64_t calls = 0;
    const auto lister = [&](const std::string& source, std::uint64_t first, std::uint64_t end) {
      ++calls;
      EXPECT_EQ(source, "source.mkv");
      EXPECT_EQ(first, 0u);
      EXPECT_EQ(end, 120u);
      return c.keys;
    };
    EXPECT_EQ(keyframe_aligned_ranges("source.mkv", 120, c.kept, lister), c.aligned) << c.name;
    EXPECT_EQ(calls, 1u) << c.name;
  }
  EXPECT_TRUE(keyframe_aligned_ranges("source.mkv", 120, {}, [](auto&&...) { return std::vector<std::uint64_t>{0}; })
                  .empty());
}

class KeyframeSource : public test::TimelineTest {};

TEST_F(KeyframeSource, AlignsToTheKeyPicturesOfARealSource) {
  test::ClipOptions options;
  options.frames = 48;
  options.gop = 12;
  options.b_frames = 2;
  const fs::path clip = folder_ / "gop12.mkv";
  test::make_test_clip(clip, options);
  // The key pictures ffprobe sees are where the cuts must land.
  ASSERT_EQ(test::probe_video_frames(clip).frame_types.substr(0, 25), "IBBPBBPBBPBPIBBPBBPBBPBPI");

  const std::vector<FrameRange> aligned = keyframe_aligned_ranges(clip.string(), 48, {{5, 13}, {30, 40}});
  EXPECT_EQ(aligned, (std::vector<FrameRange>{{12, 24}, {36, 48}}));
}

}  // namespace
}  // namespace veltrane::media
