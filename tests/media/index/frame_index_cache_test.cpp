#include "media/index/frame_index_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/cpu.h>
}

#include "media/index/frame_count_check.h"
#include "media/index/frame_index_queries.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/navigation_export.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_frame_index.h"
#include "tests/media/index/index_clips.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using testing::make_clip;
using testing::ScratchFolder;

const index::SourceFingerprinter fingerprint = index::source_identity_fingerprint;

class FrameIndexCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(appdata());
    ::setenv("LOCALAPPDATA", appdata().c_str(), 1);
    ASSERT_TRUE(make_clip({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-frames:v", "12", "-c:v",
                           "libx264", "-bf", "2", "-g", "6"},
                          source()));
  }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }
  fs::path appdata() const { return folder_.path() / "appdata"; }
  fs::path source() const { return folder_ / "clip.mkv"; }
  fs::path default_cache() const {
    return appdata() / "Veltranium" / "indexes" / (fingerprint(source()).source_uuid + "-video-0.json");
  }
  ScratchFolder folder_;
};

TEST_F(FrameIndexCacheTest, CachedIndexSurvivesARestartAndIsRebuiltWhenDamaged) {
  const std::string built = index::load_or_build_video_frame_index(source(), 0, {}, fingerprint);
  ASSERT_EQ(built.find("\"error\""), std::string::npos) << built;
  EXPECT_EQ(built, index::build_video_frame_index(source(), 0, false, fingerprint));
  ASSERT_TRUE(fs::exists(default_cache()));

  // The next call (another process would do the same) answers from the file.
  std::string marked = built;
  marked.replace(marked.find("\"frames\":["), 10, "\"frames\":[ ");
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source(), default_cache(), "video-frame-index-cache-v2", marked,
                                                       fingerprint));
  EXPECT_EQ(index::load_or_build_video_frame_index(source(), 0, {}, fingerprint), marked);

  // Another revision, then a damaged file: both rebuilt and replaced.
  std::string old_revision = built;
  old_revision.replace(old_revision.find("\"indexer_revision\":5"), 20, "\"indexer_revision\":4");
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source(), default_cache(), "video-frame-index-cache-v2",
                                                       old_revision, fingerprint));
  EXPECT_EQ(index::load_or_build_video_frame_index(source(), 0, {}, fingerprint), built);
  fs::resize_file(default_cache(), fs::file_size(default_cache()) / 2);
  EXPECT_EQ(index::load_or_build_video_frame_index(source(), 0, {}, fingerprint), built);
  EXPECT_EQ(index::index_payload_from_cache(index::read_text(default_cache())), built);

  // Touched source: a new version with its own uuid and cache.
  fs::last_write_time(source(), fs::last_write_time(source()) + std::chrono::seconds(5));
  const std::string touched = index::load_or_build_video_frame_index(source(), 0, {}, fingerprint);
  EXPECT_NE(touched.find("\"source_uuid\":\"" + fingerprint(source()).source_uuid + "\""), std::string::npos);
  EXPECT_TRUE(fs::exists(default_cache()));
}

// The count comes from a build when there is no cache, then from the cache
// file's header alone (a planted count shows it is read from there), and from
// a rebuild when the file no longer reads as an index.
TEST_F(FrameIndexCacheTest, FrameCountFromTheCacheHeader) {
  const index::SourceFingerprint identity = fingerprint(source());
  EXPECT_EQ(index::decoded_frame_count(source(), 0, identity), 12u);
  ASSERT_TRUE(fs::exists(default_cache()));
  std::string planted = index::index_payload_from_cache(index::read_text(default_cache()));
  const auto at = planted.find("\"frame_count\":12");
  ASSERT_NE(at, std::string::npos) << planted;
  planted.replace(at, 16, "\"frame_count\":13");
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source(), default_cache(), "video-frame-index-cache-v2", planted,
                                                       fingerprint));
  EXPECT_EQ(index::decoded_frame_count(source(), 0, identity), 13u);
  fs::resize_file(default_cache(), 40);
  EXPECT_EQ(index::decoded_frame_count(source(), 0, identity), 12u);
}

TEST_F(FrameIndexCacheTest, SessionHoldsTheCachedIndexItReadForItsLaterSteps) {
  {
    // No cache yet: a Matroska source's packets give its count, nothing is
    // decoded whole and nothing stored.
    const index::SourceSession session = index::open_source_session(source());
    EXPECT_EQ(index::session_cached_decoded_index(session, 0), nullptr);
    EXPECT_EQ(index::frame_count_refusal(session, 12), std::nullopt);
    EXPECT_EQ(index::frame_count_refusal(session, 13), index::frame_count_mismatch(13, 12));
    EXPECT_FALSE(fs::exists(default_cache()));
  }
  // A cache an earlier run stored.
  EXPECT_EQ(index::decoded_frame_count(source(), 0, fingerprint(source())), 12u);
  ASSERT_TRUE(fs::exists(default_cache()));
  const index::SourceSession session = index::open_source_session(source());

  // Read once, then held: a later change of the file reaches a new session,
  // never this one.
  EXPECT_EQ(index::frame_count_refusal(session, 13), index::frame_count_mismatch(13, 12));
  const auto damage = index::cached_video_damage(session, 12, 0);
  ASSERT_TRUE(damage.has_value());
  EXPECT_TRUE(damage->corrupt_frames.empty());
  const auto held = index::session_cached_decoded_index(session, 0);
  ASSERT_NE(held, nullptr);
  fs::remove(default_cache());
  EXPECT_EQ(index::session_cached_decoded_index(session, 0), held);
  EXPECT_EQ(index::session_frame_count(session), 12u);
  EXPECT_FALSE(index::cached_video_damage(session, 13, 0));
  EXPECT_EQ(index::session_cached_decoded_index(index::open_source_session(source()), 0), nullptr);
}

TEST_F(FrameIndexCacheTest, GivenCachePathAndFailures) {
  const fs::path given = folder_ / "nested" / "deeper" / "index.json";
  const std::string built = index::load_or_build_video_frame_index(source(), 0, given, fingerprint);
  EXPECT_EQ(index::index_payload_from_cache(index::read_text(given)), built);

  // A failing build is returned each time and never cached.
  const fs::path audio = folder_ / "audio.mka";
  ASSERT_TRUE(make_clip({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "flac"}, audio));
  const fs::path audio_cache = folder_ / "audio-index.json";
  const std::string error = index::load_or_build_video_frame_index(audio, 0, audio_cache, fingerprint);
  EXPECT_EQ(error, "{\"schema\":\"video-frame-index-v2\",\"error\":\"video stream not found\"}");
  EXPECT_FALSE(fs::exists(audio_cache));
  EXPECT_THROW(index::load_or_build_video_frame_index(folder_ / "missing.mkv", 0, {}, fingerprint), std::exception);
}

TEST_F(FrameIndexCacheTest, FramePtsAndProjection) {
  const std::string index = index::load_or_build_video_frame_index(source(), 0, {}, fingerprint);
  const std::string navigation = index::navigation_from_decoded_index(index);
  EXPECT_EQ(navigation.rfind("{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"", 0), 0u) << navigation;
  EXPECT_NE(navigation.find("\"frame_count\":12,\"keyframes\":[0,6],\"frame_pts\":[0,40,80,"), std::string::npos)
      << navigation;
  EXPECT_EQ(index::indexed_frame_pts(source(), 11, 0, fingerprint), 440);
  EXPECT_FALSE(index::indexed_frame_pts(source(), 12, 0, fingerprint));
}

TEST_F(FrameIndexCacheTest, SampleLimitsAndTiming) {
  struct Case {
    std::uint64_t asked;
    std::string counts;
  };
  // The clip has 12 pictures: a sample of 120 is cut short and is all warm-up.
  const Case cases[] = {
      {0, "\"frame_count\":1,\"timing_warmup_frames\":0,\"timing_frames\":1,"},
      {4, "\"frame_count\":4,\"timing_warmup_frames\":1,\"timing_frames\":3,"},
      {500, "\"frame_count\":12,\"timing_warmup_frames\":12,\"timing_frames\":0,\"timing_nanoseconds\":0,"},
  };
  for (const Case& c : cases) {
    const std::string report = index::sample_video_frame_index(source(), c.asked, false, fingerprint);
    EXPECT_NE(report.find("\"schema\":\"video-frame-index-sample-v1\""), std::string::npos) << report;
    EXPECT_NE(report.find(c.counts), std::string::npos) << c.asked << ": " << report;
    EXPECT_EQ(index::index_sample_timing(report).has_value(), c.asked != 500) << report;
  }
  EXPECT_FALSE(fs::exists(default_cache()));  // samples are never cached
}

// Frame threads hold packets back, so how many a sample reads before its last
// picture comes out varies with the cores; its figures must not.
TEST_F(FrameIndexCacheTest, SampleIsTheSameForOneAndManyDecoderThreads) {
  const auto sample_with_cores = [&](int cores) {
    av_cpu_force_count(cores);
    std::string report = index::sample_video_frame_index(source(), 6, false, fingerprint);
    av_cpu_force_count(0);
    const std::string measured = "\"timing_nanoseconds\":";
    const std::size_t at = report.find(measured);
    if (at != std::string::npos) report.erase(at, report.find(',', at) - at);
    return report;
  };
  const std::string one = sample_with_cores(1);
  ASSERT_NE(one.find("\"frame_count\":6,"), std::string::npos) << one;
  EXPECT_EQ(sample_with_cores(8), one);
}

}  // namespace
}  // namespace veltrane::media
