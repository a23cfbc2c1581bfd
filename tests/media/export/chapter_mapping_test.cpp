#include "media/export/chapter_mapping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "media/index/frame_pts_index.h"
#include "media/index/frame_pts_payload.h"
#include "media/index/index_cache.h"
#include "media/index/source_fingerprint.h"
#include "tests/media/foundation/ffmpeg_clips.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/media/export/timeline_test_support.h"

namespace veltrane::media {

void PrintTo(const convert::ContainerChapter& chapter, std::ostream* out) {
  *out << "{" << chapter.start_us << ", \"" << chapter.title << "\"}";
}

namespace {

namespace fs = std::filesystem;
using Chapters = std::vector<convert::ContainerChapter>;

class ChapterMapping : public test::TimelineTest {
 protected:
  // 100 frames at 25 fps (4 s), PCM audio so that the video starts at 0, and
  // three chapters.
  fs::path chaptered_clip() {
    test::ClipOptions options;
    options.frames = 100;
    test::AudioTrack pcm;
    pcm.codec = test::AudioCodec::pcm;
    options.audio = {pcm};
    options.chapters = {{0, 1000, "Intro"}, {1500, 3000, "Middle"}, {3000, 4000, "End"}};
    const fs::path clip = folder_ / "chapters.mkv";
    test::make_test_clip(clip, options);
    return clip;
  }
};

// ffprobe's view of a fixture: frame i at i x step microseconds, and the chapter starts.
void expect_frame_times(const fs::path& clip, std::int64_t step_us, int frames) {
  const auto probed = test::parse_json_or_throw(test::run_ffprobe(
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "json", clip.string()}));
  ASSERT_EQ(probed["frames"].items.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    EXPECT_NEAR(std::stod(probed["frames"].items[i]["pts_time"].text) * 1e6, static_cast<double>(i * step_us), 0.5)
        << "frame " << i;
  }
}

std::vector<std::string> chapter_starts(const fs::path& clip) {
  const auto probed =
      test::parse_json_or_throw(test::run_ffprobe({"-v", "error", "-show_chapters", "-of", "json", clip.string()}));
  std::vector<std::string> starts;
  for (const auto& chapter : probed["chapters"].items) starts.push_back(chapter["start_time"].text);
  return starts;
}

// Ranges (10, 30) and (50, 90) give an output of 0.8 s + 1.6 s. "Intro"
// (0-1 s) began before the first range: at its first frame. "Middle"
// (1.5-3 s) began before the second: at 0.8 s, beating the marker on frame 50.
// "End" starts on frame 75: 0.8 s + 25 frames. Marker 20 lands at 0.4 s;
// marker 90 is the second range's end and marker 5 lies in a cut.
const Chapters kExpected = {{0, "Intro"}, {400000, ""}, {800000, "Middle"}, {1800000, "End"}};

TEST_F(ChapterMapping, PlacesSourceChaptersAndMarkersOnTheOutputTimeline) {
  const fs::path clip = chaptered_clip();
  expect_frame_times(clip, 40000, 100);
  EXPECT_EQ(chapter_starts(clip), (std::vector<std::string>{"0.000000", "1.500000", "3.000000"}));

  const auto chapters = exporting::map_chapter_times(clip.string(), 100, {{10, 30}, {50, 90}}, {90, 50, 20, 5});
  ASSERT_TRUE(chapters);
  EXPECT_EQ(*chapters, kExpected);
}

TEST_F(ChapterMapping, FindsTheVideoWhenAudioIsTheFirstStream) {
  const fs::path audio_first = folder_ / "audio-first.mkv";
  ASSERT_TRUE(clips::make_clip({"-i", chaptered_clip().string(), "-map", "0:a", "-map", "0:v", "-c", "copy"},
                               audio_first));
  const auto streams = test::probe_streams(audio_first);
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_EQ(streams[0].codec_type, "audio");
  expect_frame_times(audio_first, 40000, 100);

  const auto chapters = exporting::map_chapter_times(audio_first.string(), 100, {{10, 30}, {50, 90}}, {90, 50, 20, 5});
  ASSERT_TRUE(chapters);
  EXPECT_EQ(*chapters, kExpected);
}

TEST_F(ChapterMapping, KeepsOneChapterPerMillisecond) {
  // 2000 fps: frames half a millisecond apart.
  test::ClipOptions options;
  options.frames = 8;
  options.frame_rate_num = 2000;
  const fs::path clip = folder_ / "fast.mp4";
  test::make_test_clip(clip, options);
  expect_frame_times(clip, 500, 8);

  const auto chapters = exporting::map_chapter_times(clip.string(), 8, {{0, 8}}, {3, 2, 1, 0, 5});
  ASSERT_TRUE(chapters);
  EXPECT_EQ(*chapters, (Chapters{{0, ""}, {1000, ""}, {2500, ""}}));
}

TEST_F(ChapterMapping, AnswersNothingToPlaceOrNoneWhenTimingCannotBeResolved) {
  test::ClipOptions audio_only;
  audio_only.video = test::VideoCodec::none;
  audio_only.audio = {test::AudioTrack{}};
  const fs::path no_video = folder_ / "audio.mkv";
  test::make_test_clip(no_video, audio_only);
  const fs::path clip = chaptered_clip();

  EXPECT_EQ(exporting::map_chapter_times(no_video.string(), 0, {{0, 10}}, {}), Chapters{});
  EXPECT_FALSE(exporting::map_chapter_times(no_video.string(), 0, {{0, 10}}, {3}));
  EXPECT_FALSE(exporting::map_chapter_times((folder_ / "missing.mkv").string(), 100, {}, {}));
  EXPECT_EQ(exporting::map_chapter_times(clip.string(), 100, {}, {}), Chapters{});
  // The index holds 100 frames: more are not there, and a range may end at the last one's end only.
  EXPECT_FALSE(exporting::map_chapter_times(clip.string(), 120, {{0, 10}}, {}));
  EXPECT_FALSE(exporting::map_chapter_times(clip.string(), 100, {{90, 101}}, {}));
  EXPECT_FALSE(exporting::map_chapter_times(clip.string(), 100, {{20, 20}}, {}));
  const auto to_the_end = exporting::map_chapter_times(clip.string(), 100, {{80, 100}}, {99});
  ASSERT_TRUE(to_the_end);
  EXPECT_EQ(*to_the_end, (Chapters{{0, "End"}, {760000, ""}}));
}

TEST_F(ChapterMapping, RefusesARangeLongerThan64BitsOfTicks) {
  const fs::path clip = chaptered_clip();
  // A timestamp index of the source whose first frame lies far below zero and
  // the rest far above: rising, but frame 10 is more than 2^63 ticks after frame 0.
  auto payload = index::read_frame_pts_payload(index::load_or_build_video_frame_pts_index(clip, 0, true));
  ASSERT_TRUE(payload);
  for (std::size_t i = 1; i < payload->pts.size(); ++i) payload->pts[i] += 5'000'000'000'000'000'000;
  payload->pts[0] = -5'000'000'000'000'000'000;
  const index::SourceFingerprint identity = index::source_identity_fingerprint(clip);
  const auto file = index::index_cache_path(index::IndexCacheKind::frame_pts_index, identity.source_uuid, 0);
  ASSERT_TRUE(file);
  ASSERT_TRUE(index::store_index_cache(index::IndexCacheKind::frame_pts_index, *file, identity, to_json(*payload)));

  EXPECT_FALSE(exporting::map_chapter_times(clip.string(), 100, {{0, 10}}, {5}));
  const auto beyond_the_first = exporting::map_chapter_times(clip.string(), 100, {{1, 10}}, {5});
  ASSERT_TRUE(beyond_the_first);
  // The source chapters now lie before the range; the marker still lands.
  EXPECT_EQ(*beyond_the_first, (Chapters{{160000, ""}}));
}

}  // namespace
}  // namespace veltrane::media
