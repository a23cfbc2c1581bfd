/*
 * Checks how fade lengths in seconds become per-range frame limits on the joined output timeline,
 * using generated clips whose frame times are known exactly. The cases cover fades that cross
 * cuts, requests that skip the source altogether, inputs that give an error text, and a cached
 * index with extreme timestamps. Frame limits and start timestamps refer to the source, while
 * offsets and durations refer to the output with the removed parts closed up.
 */
#include "media/export/export_fade_timing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "media/index/index_cache.h"
#include "media/index/navigation_record.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_navigation.h"
#include "tests/support/test_clips.h"
#include "tests/media/export/timeline_test_support.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;

// Expected as the fade-out start when no fade applies, a frame number that no real range reaches.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

class FadeTiming : public test::TimelineTest {
 protected:
  // 101 frames at 25 fps: the start of the last frame lies at exactly 4 s.
  std::string clip(const std::string& name = "fades.mkv") {
    test::ClipOptions options;
    options.frames = 101;
    const fs::path path = folder_ / name;
    test::make_test_clip(path, options);
    // ffprobe confirms frame i at i x 40 ms in the 1/1000 time base.
    const auto pts = test::probe_sorted_video_values(path, "frame=pts");
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions need a function returning
    // void. The loop below is bounded by the probed size, so a short result cannot be read past
    // its end.
    EXPECT_EQ(pts.size(), 101u);
    for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], static_cast<std::int64_t>(i) * 40);
    return path.string();
  }
};

// Source frame numbers for one range: fade-in covers frames before fade_in_end, fade-out those
// from fade_out_start on. A fade_in_end at the range's first frame means no fade-in there, and a
// fade_out_start at its end means no fade-out.
struct ExpectedFade {
  std::uint64_t fade_in_end;
  std::uint64_t fade_out_start;
};

// Fades are measured between the starts of the first and last output frames, so 101 frames give 4
// s and the three ranges 2.8 s, not 2.84 s. Requests that do not fit are reduced: 3 s + 3 s become
// 2 s + 2 s. Frame 50 starts at exactly 2 s and belongs to neither fade, hence the limits 50 and
// 51.
TEST_F(FadeTiming, PlacesFadesOnTheOutputTimelineAcrossRanges) {
  const std::string source = clip();
  const std::vector<exporting::FrameRange> three = {{0, 25}, {50, 75}, {80, 101}};  // 1 s, 1 s, 0.84 s
  const struct {
    const char* name;
    std::vector<exporting::FrameRange> ranges;
    double fade_in;
    double fade_out;
    double applied_in;
    double applied_out;
    double total;
    // One entry per range, in the same order. For a 0.5 s fade-in the limit falls at 12.5 frames,
    // so frame 13 is the first one outside it.
    std::vector<ExpectedFade> frames;
  } cases[] = {
      {"one frame: no length to fade over", {{10, 11}}, 3, 3, 0, 0, 0, {{11, 11}}},
      {"3 s + 3 s on 4 s share it", {{0, 101}}, 3, 3, 2, 2, 4, {{50, 51}}},
      {"fade-in longer than the output", {{0, 101}}, 10, 0, 4, 0, 4, {{100, 101}}},
      // Fade-in to 1.5 s reaches 0.5 s into the second range; fade-out from
      // 2.3 s covers the third range from 0.3 s (frame 80 + 8) on.
      {"fades crossing ranges", three, 1.5, 0.5, 1.5, 0.5, 2.8, {{25, 25}, {63, 75}, {80, 88}}},
      {"the middle range untouched", three, 0.5, 0.5, 0.5, 0.5, 2.8, {{13, 25}, {50, 75}, {80, 88}}},
  };
  for (const auto& c : cases) {
    const exporting::ExportFadeTiming timing =
        exporting::export_fade_timing(source, 101, c.ranges, c.fade_in, c.fade_out);
    ASSERT_EQ(timing.error, "") << c.name;
    // Must be fatal, because the loop below indexes the fades by range.
    ASSERT_EQ(timing.fades.size(), c.ranges.size()) << c.name;
    double offset = 0;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      const boundary::VideoFadeRange& fade = timing.fades[i];
      EXPECT_TRUE(fade.enabled) << c.name;
      EXPECT_NEAR(fade.fade_in_seconds, c.applied_in, 1e-9) << c.name;
      EXPECT_NEAR(fade.fade_out_seconds, c.applied_out, 1e-9) << c.name;
      EXPECT_NEAR(fade.clip_duration_seconds, c.total, 1e-9) << c.name;
      EXPECT_NEAR(fade.timeline_offset_seconds, offset, 1e-9) << c.name << " range " << i;
      EXPECT_NEAR(timing.offsets_seconds[i], offset, 1e-9) << c.name << " range " << i;
      // The start stays in source time: the range from frame 50 has pts 2000, though it begins 1 s
      // into the output.
      EXPECT_EQ(fade.start_pts, static_cast<std::int64_t>(c.ranges[i].first) * 40) << c.name;
      EXPECT_EQ(fade.fade_in_end_frame, c.frames[i].fade_in_end) << c.name << " range " << i;
      EXPECT_EQ(fade.fade_out_start_frame, c.frames[i].fade_out_start) << c.name << " range " << i;
      // Adds the full length of the range, last frame included, so the three ranges start at 0, 1
      // and 2 s.
      offset += static_cast<double>(c.ranges[i].second - c.ranges[i].first) * 0.04;
    }
    // The transcoder's timeline includes the last frame's duration.
    ASSERT_TRUE(timing.timeline_duration_seconds) << c.name;
    EXPECT_NEAR(*timing.timeline_duration_seconds, offset, 1e-9) << c.name;
  }
}

// The source path does not exist, yet no error is expected: lengths of zero or below must be
// settled before the input is opened. The offsets then stay 0 for both ranges instead of
// accumulating.
TEST_F(FadeTiming, WithoutAFadeEveryRangeGetsTheNeutralValue) {
  const exporting::ExportFadeTiming timing =
      exporting::export_fade_timing((folder_ / "never-opened.mkv").string(), 100, {{0, 10}, {20, 30}}, 0, -1);
  EXPECT_EQ(timing.error, "");
  EXPECT_FALSE(timing.timeline_duration_seconds);
  ASSERT_EQ(timing.fades.size(), 2u);
  for (const boundary::VideoFadeRange& fade : timing.fades) {
    EXPECT_FALSE(fade.enabled);
    EXPECT_EQ(fade.fade_out_start_frame, kNone);
  }
  EXPECT_EQ(timing.offsets_seconds, (std::vector<double>{0, 0}));
}

TEST_F(FadeTiming, NamesWhyTheTimingCannotBeHad) {
  test::ClipOptions cover_only;
  cover_only.video = test::VideoCodec::none;
  cover_only.audio = {test::AudioTrack{}};
  cover_only.cover_art = true;
  const fs::path cover = folder_ / "cover.mp4";
  test::make_test_clip(cover, cover_only);
  // Confirms that the picture really is stored as an attached one; otherwise the cover art case
  // would not test a file without ordinary video.
  ASSERT_TRUE(test::probe_streams(cover).back().attached_picture);
  const std::string source = clip();

  // The last two cases use a readable clip of 101 frames. One claims 120 frames, the other has the
  // right count but a range ending at 102, one beyond the highest allowed end.
  const struct {
    const char* name;
    std::string input;
    std::uint64_t frame_count;
    std::vector<exporting::FrameRange> ranges;
    std::string error;
  } cases[] = {
      {"missing source", (folder_ / "missing.mkv").string(), 10, {{0, 10}}, "Cannot inspect fade timing"},
      {"not media", folder_.write("text.mkv", "not a container").string(), 10, {{0, 10}},
       "Cannot inspect fade timing"},
      {"cover art only", cover.string(), 1, {{0, 1}}, "No video for fade timing"},
      {"index of fewer frames", source, 120, {{0, 120}}, "Exact fade timestamps unavailable"},
      {"range past the end", source, 101, {{90, 102}}, "Exact fade timestamps unavailable"},
  };
  for (const auto& c : cases) {
    const exporting::ExportFadeTiming timing = exporting::export_fade_timing(c.input, c.frame_count, c.ranges, 1, 1);
    EXPECT_EQ(timing.error, c.error) << c.name;
    EXPECT_TRUE(timing.fades.empty()) << c.name;
  }
}

TEST_F(FadeTiming, RefusesAnIndexWhoseLastFrameEndsBeyond64Bits) {
  const std::string source = clip("hostile.mkv");
  // A navigation cache of the source with every timestamp moved to the top of
  // the 64-bit range, still rising.
  const std::string built = index::load_or_build_video_navigation(source, false, 0, {});
  auto record = index::read_navigation_record(built);
  ASSERT_TRUE(record) << built;
  // Puts the last timestamp 10 below the maximum. Its start still fits in 64 bits, but adding the
  // frame's 40 units would overflow. The same shift for all frames keeps their spacing.
  const std::int64_t shift = std::numeric_limits<std::int64_t>::max() - record->frame_pts.back() - 10;
  for (std::int64_t& pts : record->frame_pts) pts += shift;
  const index::SourceFingerprint identity = index::source_identity_fingerprint(source);
  // Both kinds are replaced under the source's own fingerprint, so the altered timestamps are
  // found whichever of the two the timing code loads.
  for (const index::IndexCacheKind kind :
       {index::IndexCacheKind::navigation_software, index::IndexCacheKind::navigation_auto}) {
    const auto file = index::index_cache_path(kind, identity.source_uuid, 0);
    ASSERT_TRUE(file);
    ASSERT_TRUE(index::store_index_cache(kind, *file, identity, to_json(*record)));
  }

  const exporting::ExportFadeTiming timing = exporting::export_fade_timing(source, 101, {{0, 101}}, 1, 1);
  EXPECT_EQ(timing.error, "Exact fade timestamps unavailable");
}

}  // namespace
}  // namespace veltrane::media
