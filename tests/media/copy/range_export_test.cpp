#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media/copy/cut_point_analysis.h"
#include "media/copy/range_export.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane;
using test::ScratchFolder;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Names the export leaves beside its output while it works.
std::vector<std::string> work_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (contains(name, ".veltrane-")) found.push_back(name);
  }
  return found;
}

class RangeExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "appdata");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  }

  // 100 frames of H.264 with B-frames and AAC, an IDR every 25 frames.
  fs::path clip(const std::string& name) {
    const fs::path path = dir / name;
    test::ClipOptions options;
    options.frames = 100;
    options.gop = 25;
    options.b_frames = 2;
    options.audio = {test::AudioTrack{}};
    test::make_test_clip(path, options);
    return path;
  }

  std::string run(const fs::path& source, const fs::path& output, std::uint64_t first, std::uint64_t end,
                  const media::ExportProgress& progress = {}) {
    return media::export_mkv_range(source.string(), output.string(), first, end, progress, {},
                                   media::VideoFadeRange{}, false);
  }

  const ScratchFolder dir;
};

std::string packet_copy_passed(std::uint64_t first, std::uint64_t end) {
  return "{\"schema\":\"export-range-report-v2\",\"status\":\"PASSED\",\"first_frame\":" + std::to_string(first) +
         ",\"end_frame\":" + std::to_string(end) +
         ",\"render_mode\":\"packet-copy\",\"validation\":\"range-packet-audit-passed\"}";
}

// Clean cuts from Matroska and transport stream: the pictures decode exactly
// like the source's, and progress climbs to the passed audit.
TEST_F(RangeExport, CopiesPacketsBetweenCleanCuts) {
  for (const char* name : {"source.mkv", "source.ts"}) {
    const fs::path source = clip(name);
    const fs::path output = dir.write(std::string(name) + ".out.mkv", "earlier export");
    std::vector<std::pair<std::string, double>> seen;
    const std::string report = run(source, output, 25, 75, [&](std::string_view message, double fraction) {
      seen.emplace_back(std::string(message), fraction);
    });
    EXPECT_EQ(report, packet_copy_passed(25, 75)) << name;

    const std::vector<std::string> source_frames = test::decoded_frame_hashes(source, "0:v");
    ASSERT_EQ(source_frames.size(), 100U) << name;
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"),
              std::vector<std::string>(source_frames.begin() + 25, source_frames.begin() + 75))
        << name;

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (std::pair<std::string, double>{"Analysing cut boundaries", 0.0}));
    EXPECT_EQ(seen.back(), (std::pair<std::string, double>{"Scene audit passed", 1.0}));
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].second, seen[i - 1].second);
  }
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// Nothing follows the last picture, so a range to the end copies packets even
// though no random-access picture stands at its end.
TEST_F(RangeExport, EndAtLastFrameIsClean) {
  const fs::path source = clip("source.mkv");
  const fs::path output = dir / "tail.mkv";
  EXPECT_EQ(run(source, output, 75, 100), packet_copy_passed(75, 100));
  EXPECT_EQ(test::probe_decoded_frame_count(output), 25);
}

// Until the boundary encoder is part of the road, a range that needs it fails
// as a piece failure, and an existing destination stays byte for byte.
TEST_F(RangeExport, SmartRenderRangesFailWithoutTouchingTheOutput) {
  const fs::path source = clip("source.mkv");
  const fs::path output = dir.write("keep.mkv", "the user's file");
  const std::string encoder_missing = "\"detail\":\"{\\\"error\\\":\\\"boundary re-encode is not built yet\\\"}\"";
  struct Case {
    std::uint64_t first, end;
    std::string expected_start;
    std::string expected_detail;
  };
  const std::string head = "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"smart-render-segment\",";
  const Case cases[] = {
      {30, 80, head + "\"segment_first\":30,\"segment_end\":50,\"segment_mode\":\"encode\"", encoder_missing},
      {60, 75, head + "\"segment_first\":60,\"segment_end\":75,\"segment_mode\":\"encode\"", encoder_missing},
      // Empty range: nothing to render.
      {50, 50, head + "\"segment_first\":0,\"segment_end\":0,\"segment_mode\":\"copy\"", "\"detail\":\"\""},
      {60, 40, head + "\"segment_first\":0,\"segment_end\":0,\"segment_mode\":\"copy\"", "\"detail\":\"\""},
      // Past the last frame: the copy cannot make a window.
      {90, 200, head + "\"segment_first\":90,\"segment_end\":200,\"segment_mode\":\"encode\"", encoder_missing},
  };
  for (const Case& c : cases) {
    const std::string report = run(source, output, c.first, c.end);
    EXPECT_EQ(report.rfind(c.expected_start, 0), 0U) << report;
    EXPECT_TRUE(contains(report, c.expected_detail)) << report;
    EXPECT_TRUE(contains(report, "\"copy_detail\":")) << report;
  }
  EXPECT_EQ(test::read_file(output), "the user's file");
  EXPECT_TRUE(work_files(dir.path()).empty());
}

TEST_F(RangeExport, FailuresBeforeAnyWriteLeaveTheDestination) {
  const fs::path source = clip("source.mkv");
  const fs::path output = dir.write("keep.mkv", "the user's file");
  EXPECT_EQ(run(source, source, 25, 75),
            "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"prepare\","
            "\"reason\":\"source and output paths must differ\"}");
  const std::string missing = run(dir / "absent.mkv", output, 25, 75);
  EXPECT_EQ(missing.rfind("{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":"
                          "\"navigation-frame-map\",\"reason\":",
                          0),
            0U)
      << missing;

  // The full-disk hook writes its partial bytes into a work file, never over the output.
  ::setenv("VELTRANE_TEST_FULL_DISK", "1", 1);
  const std::string full = run(source, output, 25, 75);
  EXPECT_EQ(full,
            "{\"schema\":\"export-range-report-v1\",\"status\":\"FAILED\",\"validation\":\"simulated-full-disk\","
            "\"partial_removed\":true}");
  for (const char* ignored : {"true", "11"}) {
    ::setenv("VELTRANE_TEST_FULL_DISK", ignored, 1);
    EXPECT_EQ(run(source, dir / "other.mkv", 25, 75), packet_copy_passed(25, 75)) << ignored;
  }
  ::unsetenv("VELTRANE_TEST_FULL_DISK");
  EXPECT_EQ(test::read_file(output), "the user's file");

  // A passed copy that cannot take the output's place: a folder stands there.
  const fs::path folder = dir / "folder.mkv";
  fs::create_directory(folder);
  EXPECT_EQ(run(source, folder, 25, 75),
            "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\",\"phase\":\"promote\","
            "\"reason\":\"the finished export could not be moved to the output path\"}");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(work_files(dir.path()).empty());
}

// Cut-point analysis of open GOPs: an HEVC CRA picture is random access, and the
// B pictures shown before it make an end there unclean.
TEST_F(RangeExport, CutPointAnalysis) {
  const fs::path source = dir / "open.mkv";
  test::ClipOptions options;
  options.video = test::VideoCodec::hevc;
  options.frames = 36;
  options.gop = 12;
  options.b_frames = 2;
  options.closed_gop = false;
  test::make_test_clip(source, options);

  const media::MkvBoundaryAnalysis analysis = media::analyze_mkv_boundaries(source.string(), 0, 24, {}, false);
  EXPECT_TRUE(analysis.indexed_edges);
  EXPECT_EQ(analysis.random_access_frames, (std::vector<std::uint64_t>{0, 12, 24}));
  const auto limit_of = [&](std::uint64_t frame) {
    for (const auto& [f, g] : analysis.end_limits) {
      if (f == frame) return g;
    }
    return std::uint64_t{999};
  };
  EXPECT_EQ(limit_of(24), 22U);
  EXPECT_FALSE(analysis.end_at_stream_end);
  EXPECT_EQ(media::mkv_random_access_frames(source.string(), 0, 36), (std::vector<std::uint64_t>{0, 12, 24}));

  // MPEG-2 is analysed by decoding; a closed GOP ends on a P picture.
  const fs::path mpeg = dir / "closed.mkv";
  options.video = test::VideoCodec::mpeg2;
  options.closed_gop = true;
  test::make_test_clip(mpeg, options);
  const media::MkvBoundaryAnalysis decoded = media::analyze_mkv_boundaries(mpeg.string(), 0, 24, {}, false);
  EXPECT_FALSE(decoded.indexed_edges);
  EXPECT_TRUE(decoded.mpeg_video);
  EXPECT_TRUE(decoded.end_follows_anchor);
  EXPECT_EQ(decoded.random_access_frames, (std::vector<std::uint64_t>{0, 12, 24}));
  EXPECT_EQ(decoded.mpeg_end_limits, decoded.end_limits);
  EXPECT_TRUE(media::analyze_mkv_boundaries(mpeg.string(), 12, 36, {}, false).end_at_stream_end);
}

}  // namespace
