// The audio window copy and its audit, checked through ffprobe's view of both files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/copy/audio_window_copy.h"
#include "tests/media/copy/retimed_copy_support.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

// True when part occurs anywhere in text, so the checks below depend on the exact spelling and
// field order of the JSON reports.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// gtest builds a new fixture object per test, so no test sees files left by another. The clip
// holds its audio as stream 1, behind the video, while a window copy holds it as stream 0; the
// probes below use those indexes.
class AudioWindowCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // LOCALAPPDATA is set before the first media call, so code that looks it up lands in this
    // test's own folder.
    fs::create_directory(dir / "appdata");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    test::ClipOptions options;
    options.frames = 100;  // 4 s
    options.audio.resize(1);  // AAC
    test::make_test_clip(source, options);
  }

  // Must stay declared before source, whose initializer uses it: members are built in declaration
  // order.
  test::ScratchFolder dir;
  fs::path source = dir / "source.mkv";
};

TEST_F(AudioWindowCopy, CopiesTheOverlappingPacketsWholeFromZero) {
  const std::vector<test::ProbedPacket> packets = test::probe_packets(source, 1);
  // The second window reads packets[60], so a clip that is too short has to stop the test before
  // that indexing.
  ASSERT_GT(packets.size(), 100U);
  struct Window {
    std::int64_t start;
    std::int64_t end;
  };
  // Matroska keeps audio in milliseconds; the second window starts where
  // packet 10 ends and ends where packet 60 starts, so neither is taken.
  const Window windows[] = {{1000, 3000}, {packets[10].pts + packets[10].duration, packets[60].pts}};
  for (const Window& w : windows) {
    SCOPED_TRACE(w.start);
    std::vector<std::string> expected;
    std::vector<std::int64_t> expected_pts;
    // -1 stands for "nothing selected yet", which works because the selected packets have times of
    // zero or more.
    std::int64_t first_pts = -1;
    for (const test::ProbedPacket& packet : packets) {
      // The window is half open and a packet is taken whole if any part of it overlaps. With a
      // start of 1000, a packet at 990 lasting 21 ends at 1011 and is taken, while one ending
      // exactly at 1000 is not. A packet without a duration counts as one tick long, so one at
      // 1000 is still inside.
      if (packet.pts < w.end && packet.pts + std::max<std::int64_t>(packet.duration, 1) > w.start) {
        if (first_pts < 0) first_pts = packet.pts;
        expected.push_back(packet.hash);
        // Times are rebased on the first selected packet, not on the window start: packets at 990
        // and 1011 become 0 and 21 even though the window starts at 1000.
        expected_pts.push_back(packet.pts - first_pts);
      }
    }
    const fs::path output = dir / "window.mkv";
    const std::string report = media::copy::copy_mkv_audio_window(source.string(), output.string(), w.start, w.end);
    // An assertion rather than an expectation, since probing the output makes no sense after a
    // failed copy.
    ASSERT_FALSE(contains(report, "\"error\"")) << report;
    EXPECT_EQ(test::report_value(report, "selected_packets"), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(test::report_value(report, "source_first_pts"), first_pts);
    const std::vector<test::ProbedPacket> copied = test::probe_packets(output, 0);
    EXPECT_EQ(test::hashes_of(copied), expected);
    std::vector<std::int64_t> copied_pts;
    for (const test::ProbedPacket& packet : copied) copied_pts.push_back(packet.pts);
    EXPECT_EQ(copied_pts, expected_pts);

    const std::string audit = media::copy::validate_mkv_audio_copy(source.string(), output.string(), w.start, w.end);
    EXPECT_TRUE(contains(audit, "\"status\":\"PASSED\"")) << audit;
    EXPECT_EQ(test::report_value(audit, "expected_packets"), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(test::report_value(audit, "actual_packets"), static_cast<std::int64_t>(expected.size()));
    // Another window selects other packets.
    const std::string other =
        media::copy::validate_mkv_audio_copy(source.string(), output.string(), w.start + 500, w.end);
    // For the first window the audit now expects packets from about 1500 on, while the file still
    // begins near 1000, so the payloads no longer line up.
    EXPECT_TRUE(contains(other, "\"status\":\"FAILED VALIDATION\"")) << other;
    EXPECT_GE(test::report_value(other, "payload_mismatches"), 1);
  }
}

TEST_F(AudioWindowCopy, RefusalsAndFailuresLeaveTheOutputPathAlone) {
  test::ClipOptions video_only;
  video_only.frames = 10;
  const fs::path silent = dir / "silent.mkv";
  test::make_test_clip(silent, video_only);
  std::string upper = source.string();
  // "source.mkv" has 10 characters, so this rewrites only the "source" part of the file name. The
  // path then differs from the input in letter case alone, and the copy must still refuse it as
  // the same file.
  upper.replace(upper.size() - 10, 6, "SOURCE");
  struct Case {
    fs::path input;
    std::string output;
    std::int64_t start;
    std::int64_t end;
    std::string error;
  };
  // The output exists beforehand with known content, so a refusal that truncates, replaces or
  // deletes it shows up.
  const fs::path existing = dir.write("existing.mkv", "keep");
  const Case cases[] = {
      {source, existing.string(), 1000, 1000, "video end PTS must be greater than video start PTS"},
      {source, existing.string(), 3000, 1000, "video end PTS must be greater than video start PTS"},
      {source, upper, 0, 1000, "source and output paths must differ"},
      {dir / "absent.mkv", existing.string(), 0, 1000, "input open failed"},
      {silent, existing.string(), 0, 1000, "audio stream not found"},
  };
  // Taken once the fixture files are in place; comparing against it after each case also catches
  // leftover temporary files.
  const std::vector<std::string> before = dir.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(media::copy::copy_mkv_audio_window(c.input.string(), c.output, c.start, c.end),
              "{\"error\":\"" + c.error + "\"}");
    EXPECT_EQ(test::read_file(existing), "keep");
    EXPECT_EQ(dir.entries(), before);
  }
  EXPECT_EQ(media::copy::validate_mkv_audio_copy(source.string(), silent.string(), 0, 1000),
            "{\"error\":\"audio validation stream not found\"}");
  EXPECT_EQ(media::copy::validate_mkv_audio_copy(source.string(), (dir / "absent.mkv").string(), 0, 1000),
            "{\"error\":\"audio validation input open failed\"}");
}

TEST_F(AudioWindowCopy, WindowsThatSelectNothingOrReachTheEndsOfTime) {
  const fs::path output = dir / "window.mkv";
  // No packet before the file starts: no failure, an empty track.
  const std::string empty = media::copy::copy_mkv_audio_window(source.string(), output.string(), -5000, -4000);
  // With nothing selected, the first and last times are reported as 0 instead of an unset marker.
  EXPECT_TRUE(contains(empty, "\"selected_packets\":0,\"source_first_pts\":0,") &&
              contains(empty, "\"last_source_packet_end_pts\":0,"))
      << empty;
  // A window reaching the largest times takes every packet without wrapping.
  const std::string all = media::copy::copy_mkv_audio_window(source.string(), output.string(), INT64_MIN, INT64_MAX);
  const auto source_packets = static_cast<std::int64_t>(test::probe_packets(source, 1).size());
  // This copy goes to the same path as the empty one, so the full count also shows that a
  // successful copy replaces an earlier output.
  EXPECT_EQ(test::report_value(all, "selected_packets"), source_packets);
  EXPECT_TRUE(contains(media::copy::validate_mkv_audio_copy(source.string(), output.string(), INT64_MIN, INT64_MAX),
                       "\"status\":\"PASSED\""));
  // An inverted audit window expects nothing, so packets in the output fail it.
  const std::string inverted = media::copy::validate_mkv_audio_copy(source.string(), output.string(), 10, 0);
  // The copy refuses an end at or before the start, but the audit accepts such a window and
  // carries on to a verdict.
  EXPECT_TRUE(contains(inverted, "\"status\":\"FAILED VALIDATION\"")) << inverted;
  EXPECT_EQ(test::report_value(inverted, "expected_packets"), 0);
  // The output still holds the full copy made above, so these calls must keep their order.
  EXPECT_EQ(test::report_value(inverted, "actual_packets"), source_packets);
}

}  // namespace
