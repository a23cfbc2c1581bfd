#include "media/export/keyframe_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "media/range/cut_point_analysis.h"
#include "media/index/source_session.h"
#include "tests/support/test_clips.h"
#include "tests/media/export/timeline_test_support.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;

TEST(KeyframeAlignedRanges, MovesEveryCutToTheNextRandomAccessFrame) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> keys;
    std::vector<exporting::FrameRange> kept;
    std::vector<exporting::FrameRange> aligned;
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
    EXPECT_EQ(exporting::keyframe_aligned_ranges("source.mkv", 120, c.kept, lister), c.aligned) << c.name;
    EXPECT_EQ(calls, 1u) << c.name;
  }
  EXPECT_TRUE(exporting::keyframe_aligned_ranges("source.mkv", 120, {}, [](auto&&...) {
                return std::vector<std::uint64_t>{0};
              }).empty());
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

  const std::vector<exporting::FrameRange> aligned =
      exporting::keyframe_aligned_ranges(clip.string(), 48, {{5, 13}, {30, 40}});
  EXPECT_EQ(aligned, (std::vector<exporting::FrameRange>{{12, 24}, {36, 48}}));
}

// An end moved to a key picture of an open GOP stops before the B pictures
// shown ahead of that key and decoded after it, which need it; a start stays
// on its key, whose leading pictures lie before the range. Display order with
// gop 12 and two B pictures: open IBBPBBPBBPBB, closed IBBPBBPBBPBP.
TEST_F(KeyframeSource, EndsBeforeTheLeadingPicturesOfTheKeyItStopsAt) {
  using test::VideoCodec;
  const struct {
    const char* name;
    VideoCodec codec;
    bool closed_gop;
    const char* extension;
    std::vector<exporting::FrameRange> aligned;
  } cases[] = {
      {"h264 closed GOPs: ends on the key", VideoCodec::h264, true, ".mkv", {{12, 24}, {36, 48}}},
      {"hevc CRA with leading pictures", VideoCodec::hevc, false, ".mkv", {{12, 22}, {36, 48}}},
      {"mpeg2 open GOP in a transport stream", VideoCodec::mpeg2, false, ".ts", {{12, 22}, {36, 48}}},
      {"mpeg2 closed GOP", VideoCodec::mpeg2, true, ".mkv", {{12, 24}, {36, 48}}},
  };
  for (const auto& c : cases) {
    test::ClipOptions options;
    options.video = c.codec;
    options.frames = 48;
    options.gop = 12;
    options.closed_gop = c.closed_gop;
    options.b_frames = 2;
    const fs::path clip = folder_ / (std::string("ends") + std::to_string(&c - cases) + c.extension);
    test::make_test_clip(clip, options);
    // Two ranges meeting at one key stay one copy through that key.
    EXPECT_EQ(exporting::keyframe_aligned_ranges(clip.string(), 48, {{5, 13}, {30, 40}}), c.aligned) << c.name;
    EXPECT_EQ(exporting::keyframe_aligned_ranges(clip.string(), 48, {{12, 20}, {23, 30}}),
              (std::vector<exporting::FrameRange>{{12, c.aligned.front().second + 12}}))
        << c.name;
  }
}

// Decoding only around each cut finds the same random-access frames at the
// cuts as decoding the whole source, whatever the GOP layout: cuts on, just
// before and just after a key picture, on the last frame and at the end.
TEST_F(KeyframeSource, DecodingAroundTheCutsMatchesTheWholeListing) {
  using test::VideoCodec;
  const struct {
    const char* name;
    VideoCodec codec;
    bool closed_gop;
    int b_frames;
    const char* extension;
    std::vector<std::uint64_t> random_access;  // of the whole listing
  } cases[] = {
      {"h264 closed, B pictures", VideoCodec::h264, true, 2, ".mkv", {0, 12, 24, 36}},
      {"h264, no B pictures", VideoCodec::h264, true, 0, ".mkv", {0, 12, 24, 36}},
      // Recovery points are no random access for a copy: only the IDR counts.
      {"h264 open, recovery points", VideoCodec::h264, false, 2, ".mkv", {0}},
      {"hevc open, CRA with leading pictures", VideoCodec::hevc, false, 2, ".mkv", {0, 12, 24, 36}},
      {"mpeg2 open GOP", VideoCodec::mpeg2, false, 2, ".mkv", {0, 12, 24, 36}},
      {"mpeg2 open GOP in a transport stream", VideoCodec::mpeg2, false, 2, ".ts", {0, 12, 24, 36}},
  };
  constexpr std::uint64_t kFrames = 48;
  constexpr std::uint64_t kGop = 12;  // key pictures at 0, 12, 24, 36
  for (const auto& c : cases) {
    test::ClipOptions options;
    options.video = c.codec;
    options.frames = static_cast<int>(kFrames);
    options.gop = static_cast<int>(kGop);
    options.closed_gop = c.closed_gop;
    options.b_frames = c.b_frames;
    const fs::path clip = folder_ / (std::string("layout") + std::to_string(&c - cases) + c.extension);
    test::make_test_clip(clip, options);
    const index::SourceSession session = index::open_source_session(clip);

    const std::vector<std::uint64_t> whole = range::mkv_random_access_frames(clip.string(), 0, kFrames);
    ASSERT_EQ(whole, c.random_access) << c.name;
    const std::vector<std::uint64_t> cuts{1, 2 * kGop - 1, 2 * kGop, 2 * kGop + 1, kFrames - 1, kFrames};
    // Each cut alone, then all at once.
    std::vector<std::uint64_t> expected_all;
    for (const std::uint64_t cut : cuts) {
      const auto next = std::lower_bound(whole.begin(), whole.end(), cut);
      const std::vector<std::uint64_t> expected =
          next == whole.end() ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{*next};
      EXPECT_EQ(range::mkv_next_random_access_frames(session, kFrames, {cut}), expected) << c.name << ", cut " << cut;
      expected_all.insert(expected_all.end(), expected.begin(), expected.end());
    }
    std::sort(expected_all.begin(), expected_all.end());
    expected_all.erase(std::unique(expected_all.begin(), expected_all.end()), expected_all.end());
    EXPECT_EQ(range::mkv_next_random_access_frames(session, kFrames, cuts), expected_all) << c.name;

    const std::vector<exporting::FrameRange> kept{
        {kGop - 1, kGop + 1}, {2 * kGop + 1, 3 * kGop - 1}, {3 * kGop, kFrames}};
    const auto whole_lister = [](const std::string& source, std::uint64_t first, std::uint64_t end) {
      return range::mkv_random_access_frames(source, first, end);
    };
    EXPECT_EQ(exporting::keyframe_aligned_ranges(session, kFrames, kept),
              exporting::keyframe_aligned_ranges(clip.string(), kFrames, kept, whole_lister))
        << c.name;
  }
}

}  // namespace
}  // namespace veltrane::media
