/*
 * Runs the video navigation index end to end on small generated clips and checks its JSON text
 * against timestamps and frame counts probed separately. The suite makes the shared clips once,
 * while each test has its own cache folder, reached through LOCALAPPDATA, so no test is answered
 * from another test's cache. Most tests call navigate(), which builds the text or reads it from
 * the cache, then look at that text, at the cache file left behind and at the queries that read it
 * back. Other tests write the cache files by hand first, to present an old, failed or inconsistent
 * result.
 */
#include "media/index/video_navigation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "media/copy/export_navigation.h"
#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_pts_index.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/navigation_export.h"
#include "media/index/source_fingerprint.h"
#include "tests/media/index/index_clips.h"
#include "tests/support/test_clips.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Packets of a clip with B-frames are stored in decode order. Sorting their timestamps gives the
// display order in which the navigation lists its frames.
std::vector<std::int64_t> probe_sorted_pts(const fs::path& path) {
  return veltrane::test::probe_sorted_video_values(path, "packet=pts");
}

// Spells the list exactly as the navigation text does: 0 and 40 give "frame_pts":[0,40], and no
// values give an empty pair of brackets. The closing bracket matters, because a search for this
// text then fails if the real list has further entries.
std::string frame_pts_text(const std::vector<std::int64_t>& pts) {
  std::string out = "\"frame_pts\":[";
  for (std::size_t i = 0; i < pts.size(); ++i) out += (i ? "," : "") + std::to_string(pts[i]);
  return out + "]";
}

class VideoNavigation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder is held by a pointer so that the suite decides its lifetime: it exists before the
    // first clip() call and is deleted in TearDownTestSuite, not at program exit.
    clips_ = new ScratchFolder;
    veltrane::test::ClipOptions h264;
    h264.frames = 40;
    h264.b_frames = 2;
    // The same 40 frames go into three containers because the container decides how the navigation
    // gets its timing: verified packets for Matroska, sample tables for MP4 and a decode for the
    // transport stream.
    for (const char* name : {"h264.mkv", "h264.mp4", "h264.ts"}) veltrane::test::make_test_clip(clip(name), h264);
    veltrane::test::ClipOptions av1;
    av1.video = veltrane::test::VideoCodec::av1;
    av1.frames = 6;
    veltrane::test::make_test_clip(clip("av1.mp4"), av1);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  // Clearing the hardware switch here as well as in TearDown keeps a value inherited from the
  // caller's environment from changing which index is selected and which cache file is written.
  void SetUp() override {
    ::setenv("LOCALAPPDATA", cache_.path().c_str(), 1);
    ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  }
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  }

  static fs::path clip(const std::string& name) { return clips_->path() / name; }
  // Repeats the naming rule of the cache: the source's identity, then the video ordinal, then a
  // suffix for the decode preference. The ordinal is fixed at 0, so this finds files of the first
  // video stream only. If the naming changes, the checks that a file is absent would pass for the
  // wrong reason.
  fs::path cache_file(const fs::path& source, const std::string& suffix) {
    return cache_.path() / "Veltranium" / "indexes" /
           (index::source_identity_fingerprint(source).source_uuid + "-video-0" + suffix);
  }
  // Passes the real fingerprint function and video ordinal 0. A test that needs a source that
  // seems to change has to call the index function itself, as ChangedSourceIsNeverCached does.
  static std::string navigate(const fs::path& source, bool hardware = true,
                              const index::FrameIndexProgress& progress = {}) {
    return index::load_or_build_video_navigation(source, hardware, 0, progress, index::source_identity_fingerprint);
  }

  ScratchFolder cache_;
  static ScratchFolder* clips_;
};

ScratchFolder* VideoNavigation::clips_ = nullptr;

TEST_F(VideoNavigation, MatroskaIsNavigatedFromVerifiedPacketTimingThenFromItsCache) {
  const fs::path source = clip("h264.mkv");
  const std::string built = navigate(source);
  EXPECT_TRUE(has(built, "\"timing_source\":\"packet-verified-pts\"")) << built;
  // One search string runs from the frame count to the end of the timestamp list, so it also fixes
  // the order of the keys and that nothing stands between them.
  EXPECT_TRUE(has(built, "\"frame_count\":40,\"keyframes\":[0]," + frame_pts_text(probe_sorted_pts(source))));
  EXPECT_TRUE(has(built, ",\"navigation_revision\":6,\"index_selection\":\"verified-packet-timing\"}"));
  EXPECT_TRUE(has(built, "\"frame_rate_num\":25,\"frame_rate_den\":1"));
  ASSERT_TRUE(fs::exists(cache_file(source, "-navigation-auto-v1.json")));
  // The cache file exists by now, so this call has to return the same text byte for byte.
  EXPECT_EQ(navigate(source), built);

  // Real per-frame timing answers range queries in its own time base only.
  const auto range =
      index::cached_navigation_frame_pts_range(source, 2, 5, 0, 1, 1000, index::source_identity_fingerprint);
  ASSERT_TRUE(range.has_value());
  const std::vector<std::int64_t> probed = probe_sorted_pts(source);
  // The range is half open: asking for 2 to 5 gives frames 2, 3 and 4.
  EXPECT_EQ(range->pts, (std::vector<std::int64_t>(probed.begin() + 2, probed.begin() + 5)));
  // The stream's time base is 1/1000. A request in 1/90000 gets no answer; the values are not
  // rescaled.
  EXPECT_FALSE(index::cached_navigation_frame_pts_range(source, 2, 5, 0, 1, 90000, index::source_identity_fingerprint));
  // Packet navigation carries no damage list.
  EXPECT_FALSE(index::cached_video_damage(source, 40, 0, index::source_identity_fingerprint));
}

TEST_F(VideoNavigation, StreamsCutAtAnOpenGopCountOnlyTheDecodedPictures) {
  // A copy cut that starts at an open random-access point keeps leading
  // pictures whose references were cut away: they have packets, no pictures.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"hevc", {"-c:v", "libx265", "-x265-params", "keyint=25:min-keyint=25:open-gop=1:bframes=3:scenecut=0:log-level=error"}},
      {"mpeg2", {"-c:v", "mpeg2video", "-g", "12", "-bf", "2"}},
  };
  for (const auto& [name, encoder] : cases) {
    // Each encoder gets its own file names, so the second case cannot pick up the first one's
    // clip.
    const fs::path whole = clips_->path() / (name + "-whole.ts");
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-frames:v", "100"};
    arguments.insert(arguments.end(), encoder.begin(), encoder.end());
    ASSERT_TRUE(testing::make_clip(arguments, whole));
    const fs::path cut = clips_->path() / (name + "-cut.mkv");
    // At 25 frames per second, 2.1 s lies between frames 52 and 53, which is no multiple of the
    // key frame distances 25 and 12. The cut therefore asks for a point inside a group of
    // pictures, and stream copy cannot make a new key frame there.
    ASSERT_TRUE(testing::make_clip({"-ss", "2.1", "-i", whole.string(), "-c", "copy"}, cut));
    // The expected number comes from decoding the cut, since counting packets would include the
    // leading pictures that cannot be decoded.
    const std::string expected = std::to_string(veltrane::test::probe_decoded_frame_count(cut));
    const std::string text = navigate(cut, false);
    // The comma after the number is part of the match, so that an expected 47 is not found in 470.
    EXPECT_TRUE(has(text, "\"frame_count\":" + expected + ",")) << name << ": " << text.substr(0, 200);
    // The frame-timestamp index agrees.
    const auto pts = index::read_frame_pts_payload(
        index::load_or_build_video_frame_pts_index(cut, 0, true, index::source_identity_fingerprint));
    ASSERT_TRUE(pts.has_value()) << name;
    EXPECT_EQ(std::to_string(pts->pts.size()), expected) << name;
  }
}

// At 24000/1001 a frame lasts about 41.7 ms, so the rounded timestamps advance by 41 or 42 ms; at
// 60 the steps are 16 or 17 ms. Such uneven steps must not push the source off the packet timing
// path.
TEST_F(VideoNavigation, NtscRatesInMatroskaKeepThePacketTimingPath) {
  // A 1 ms time base makes the steps of these rates alternate; with B-pyramids
  // pictures are read well before they are shown.
  for (const char* rate : {"24000/1001", "30000/1001", "60"}) {
    const fs::path source = clips_->path() / "ntsc.mkv";
    ASSERT_TRUE(testing::make_clip({"-f", "lavfi", "-i", std::string("testsrc=size=64x64:rate=") + rate, "-frames:v",
                                    "60", "-c:v", "libx264", "-bf", "3", "-b-pyramid", "normal"},
                                   source));
    const std::string text = navigate(source, false);
    EXPECT_TRUE(has(text, "\"timing_source\":\"packet-verified-pts\"")) << rate << ": " << text.substr(0, 300);
    EXPECT_TRUE(has(text, "\"frame_count\":60,\"keyframes\":[0]," + frame_pts_text(probe_sorted_pts(source))))
        << rate;
    // All three rates use the same file name, so each turn removes its clip before the next one is
    // made.
    fs::remove(source);
  }
}

TEST_F(VideoNavigation, Mp4IsNavigatedFromItsSampleTables) {
  const fs::path h264 = clip("h264.mp4");
  const std::string text = navigate(h264);
  // The match stops before the number of metadata bytes, which depends on how the file was muxed.
  EXPECT_TRUE(has(text, "\"frame_count\":40,\"navigation_only\":true,\"timing_source\":\"h264-mp4-sample-table\","
                        "\"metadata_bytes_read\":"))
      << text;
  EXPECT_TRUE(has(text, "\"keyframes\":[0]," + frame_pts_text(probe_sorted_pts(h264))));
  EXPECT_TRUE(has(text, "\"index_selection\":\"mp4-sample-table\""));
  // Sample-table navigation never answers timestamp queries.
  EXPECT_FALSE(index::cached_navigation_frame_pts_range(h264, 0, 3, 0, 1, 12800, index::source_identity_fingerprint));

  const fs::path av1 = clip("av1.mp4");
  const std::string av1_text = navigate(av1);
  EXPECT_TRUE(has(av1_text, "\"navigation_only\":true,\"timing_source\":\"av1-mp4-sample-table\"")) << av1_text;
  // No frame count is checked for this clip on its own; the complete timestamp list already fixes
  // it at the number of probed packets.
  EXPECT_TRUE(has(av1_text, "\"keyframes\":[0]," + frame_pts_text(probe_sorted_pts(av1))));
}

TEST_F(VideoNavigation, TransportStreamNeedsAFullDecodeAndReportsProgress) {
  ::setenv("VELTRANE_DISABLE_HARDWARE_DECODE", "TRUE", 1);
  // The environment switch wins over the hardware argument, which is still true in the call below.
  // That is why the selection reads as a software preference and the cache file carries the
  // software suffix.
  const fs::path source = clip("h264.ts");
  std::vector<std::string> reports;
  const std::string text = navigate(source, true, [&](const std::string& report) { reports.push_back(report); });
  EXPECT_TRUE(has(text, "\"index_selection\":\"software-preference\"}")) << text;
  EXPECT_TRUE(has(text, "\"frame_count\":40"));
  EXPECT_TRUE(fs::exists(cache_file(source, "-navigation-software-v1.json")));
  EXPECT_FALSE(fs::exists(cache_file(source, "-navigation-auto-v1.json")));
  // This has to stop the test, because the next check reads the first report.
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(has(reports[0], "\"partial\":true")) << reports[0];

  // The projected navigation carries the damage list the export reads.
  const auto damage = index::cached_video_damage(source, 40, 0, index::source_identity_fingerprint);
  ASSERT_TRUE(damage.has_value());
  // An empty list is an answer of its own: the damage was examined and no frame is listed. Packet
  // navigation, which has no such list, gives no value at all.
  EXPECT_TRUE(damage->corrupt_frames.empty());
  // The caller's frame count must equal the cached one of 40, so that frame numbers are never
  // applied to a different count.
  EXPECT_FALSE(index::cached_video_damage(source, 41, 0, index::source_identity_fingerprint));
}

TEST_F(VideoNavigation, HardwareSamplesThatRunInSoftwareKeepTheSoftwareDecoder) {
  ffmpeg::HardwareDecodeSimulation no_device;  // every hardware attempt fails and falls back to software
  ffmpeg::ScopedHardwareDecodeSimulation scope(no_device);
  // The transport stream is used because its navigation needs a decode, which is where the
  // hardware and software samples are compared.
  const fs::path source = clip("h264.ts");
  const std::string text = navigate(source);
  EXPECT_TRUE(has(text, ",\"navigation_revision\":6,\"index_selection\":\"software-device-unavailable\","
                        "\"sample_software_seconds\":"))
      << text;
  EXPECT_TRUE(has(text, ",\"sample_timing\":\"after-warmup\",\"sample_metadata_match\":true}"));
  // The suffix follows the preference that was asked for, not the decoder that ran, so this result
  // is stored as "auto" although software did the work.
  EXPECT_TRUE(fs::exists(cache_file(source, "-navigation-auto-v1.json")));
}

TEST_F(VideoNavigation, CachedTextsAreServedOnlyWhenUsable) {
  const fs::path source = clip("h264.mkv");
  const fs::path cache = cache_file(source, "-navigation-auto-v1.json");
  // The test writes to the cache before any navigation has run, so it has to create the folder
  // itself.
  fs::create_directories(cache.parent_path());
  const std::string uuid = index::source_identity_fingerprint(source).source_uuid;
  // This text claims one frame where the clip has 40. Getting it back unchanged therefore proves
  // that it was read from the cache, and that revision 5 is still accepted there.
  const std::string old = "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"" + uuid +
                          "\",\"time_base_num\":1,\"time_base_den\":1000,\"frame_count\":1,\"keyframes\":[0],"
                          "\"frame_pts\":[0],\"navigation_revision\":5}";
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source, cache, "video-navigation-cache-v1", old,
                                                       index::source_identity_fingerprint));
  EXPECT_EQ(navigate(source), old);

  // Here the revision is current but the text holds an error. It must not be served again, so the
  // next call builds a fresh index.
  const std::string failed = "{\"schema\":\"worker-navigation-v1\",\"error\":\"x\",\"navigation_revision\":6}";
  ASSERT_TRUE(index::write_index_cache_envelope_atomic(source, cache, "video-navigation-cache-v1", failed,
                                                       index::source_identity_fingerprint));
  EXPECT_TRUE(has(navigate(source), "\"index_selection\":\"verified-packet-timing\""));
}

TEST_F(VideoNavigation, DamageListsAreReadStrictly) {
  const fs::path source = clip("h264.mkv");
  const std::string uuid = index::source_identity_fingerprint(source).source_uuid;
  fs::create_directories(cache_.path() / "Veltranium" / "indexes");
  // The assertion inside this lambda leaves only the lambda. A failed write is reported, but the
  // test goes on to the checks below.
  const auto write = [&](const std::string& suffix, const std::string& corrupt) {
    const std::string text = "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"" + uuid +
                              "\",\"time_base_num\":1,\"time_base_den\":1000,\"frame_count\":10,\"keyframes\":[0],"
                              "\"frame_pts\":[0,1,2,3,4,5,6,7,8,9],\"frame_types\":\"IPPPPPPPPP\",\"corrupt_frames\":[" +
                              corrupt + "],\"video_stream\":0,\"navigation_revision\":6}";
    ASSERT_TRUE(index::write_index_cache_envelope_atomic(
        source, cache_file(source, suffix), "video-navigation-cache-v1", text, index::source_identity_fingerprint));
  };
  // The numbers are out of order in the software file and ascending in the auto file, so only the
  // auto file holds a list in the proper form.
  write("-navigation-software-v1.json", "7,3");
  write("-navigation-auto-v1.json", "3,7");
  const auto damage = index::cached_video_damage(source, 10, 0, index::source_identity_fingerprint);
  ASSERT_TRUE(damage.has_value());
  EXPECT_EQ(damage->video_stream, 0u);
  EXPECT_EQ(damage->corrupt_frames, (std::vector<std::uint64_t>{3, 7}));
  // With 10 frames the valid numbers are 0 to 9, so 10 is one past the end and the whole list is
  // refused, including the valid 3. The software file is still out of order and gives no answer
  // either.
  write("-navigation-auto-v1.json", "3,10");
  EXPECT_FALSE(index::cached_video_damage(source, 10, 0, index::source_identity_fingerprint));
  EXPECT_FALSE(index::cached_video_damage(source, 11, 0, index::source_identity_fingerprint));
}

TEST_F(VideoNavigation, ChangedSourceIsNeverCached) {
  const fs::path source = clip("h264.mkv");
  int calls = 0;
  const index::SourceFingerprinter drifting = [&](const fs::path& path) {
    index::SourceFingerprint fingerprint = index::source_identity_fingerprint(path);
    // Only the first call sees the true identity; each later one reports a changed source, as if
    // the file had been replaced while it was being indexed.
    if (++calls > 1) fingerprint.source_uuid += "-changed";
    return fingerprint;
  };
  EXPECT_EQ(index::load_or_build_video_navigation(source, true, 0, {}, drifting),
            "{\"schema\":\"worker-navigation-v1\",\"error\":\"source changed during indexing\"}");
  EXPECT_FALSE(fs::exists(cache_file(source, "-navigation-auto-v1.json")));
}

TEST(NavigationSampleDiagnostics, KeysInOrder) {
  EXPECT_EQ(index::navigation_sample_diagnostics(1.0, 0.95, true),
            ",\"sample_software_seconds\":" + core::json_number(1.0) + ",\"sample_hardware_seconds\":" +
                core::json_number(0.95) + ",\"sample_timing\":\"after-warmup\",\"sample_metadata_match\":true");
  // JSON has no way to write NaN, so an unknown time becomes null, while a time of 0 stays a
  // number.
  EXPECT_TRUE(has(index::navigation_sample_diagnostics(NAN, 0, false),
                  "\"sample_software_seconds\":null,\"sample_hardware_seconds\":0,"));
}

TEST_F(VideoNavigation, ExportChecksCompareTheTableWithTheStream) {
  // Sources without an MP4 table, and MP4 tables that match their streams, pass.
  for (const char* name : {"h264.mkv", "h264.mp4", "av1.mp4"})
    EXPECT_EQ(index::validate_navigation_for_export(clip(name), 0, index::source_identity_fingerprint), std::nullopt)
        << name;
  // The clip has a single video stream, so all three ways of choosing one must reach the same
  // table and the same result.
  for (const auto selection :
       {copy::NavigationExportSelection::first_video, copy::NavigationExportSelection::best_video,
        copy::NavigationExportSelection::delivered_video})
    EXPECT_EQ(copy::validate_export_navigation(clip("av1.mp4"), selection, {}, index::source_identity_fingerprint),
              std::nullopt);
  EXPECT_EQ(copy::validate_export_navigation(clip("h264.mkv"), copy::NavigationExportSelection::first_video, {},
                                             index::source_identity_fingerprint),
            std::nullopt);

  EXPECT_EQ(
      copy::validate_export_navigation(cache_.path() / "missing.mp4", copy::NavigationExportSelection::first_video, {},
                                       index::source_identity_fingerprint),
      "Could not open the source before verifying its frame mapping: input " + (cache_.path() / "missing.mp4").string() +
          " does not exist. Check that the source is still accessible.");
}

}  // namespace
}  // namespace veltrane::media
