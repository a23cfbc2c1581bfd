/*
 * Runs the dimension scan and the dimension filter on small transport streams and compares their
 * JSON reports, mostly as whole strings. The fixture writes two shared clips once per suite, and
 * some tests add files of their own to the same folder. Filter tests pass a recording callback
 * where the edit export would go, so they see which frame ranges would be cut without a video
 * being written. The callback stores its arguments in the fixture, where the test reads them after
 * the call. The last two tests use no clip and call the frame index check and the sampling totals
 * directly.
 */
#include "media/staging/video_dimensions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/broadcast_streams.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
namespace vt = veltrane::test;

using Runs = std::vector<vt::PictureSizeRun>;

// Reports are compared as text, so the key order and the missing spaces matter here. Both frame
// positions are inclusive: 30 pictures from the start give 0 and 29.
std::string size_entry(int width, int height, int samples, int frames, int first, int last) {
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"sample_count\":" + std::to_string(samples) + ",\"frame_count\":" + std::to_string(frames) +
         ",\"first_frame\":" + std::to_string(first) + ",\"last_frame\":" + std::to_string(last) + "}";
}

// Both prefixes stop just before the error value; a test appends the quoted message and the
// closing brace.
const std::string kFailedScan = "{\"schema\":\"dimension-scan-v1\",\"status\":\"FAILED\",\"error\":";
const std::string kFailedFilter = "{\"schema\":\"dimension-filter-v1\",\"status\":\"FAILED\",\"error\":";

// GoogleTest builds a new object per test, so the recorded values start at zero each time, while
// the static folder and its clips are shared by the suite.
class VideoDimensions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first: the path helpers used below dereference this pointer.
    folder_ = new vt::ScratchFolder;
    // The filter asks the source's frame index, whose cache goes here.
    ::setenv("LOCALAPPDATA", folder_->path().c_str(), 1);
    // A, A, B, B, A, B one picture each.
    vt::write_picture_size_runs(mixed(), Runs{{64, 48}, {64, 48}, {32, 32}, {32, 32}, {64, 48}, {32, 32}});
    // 30 pictures of B, then 30 of A: a second of sampling falls in either.
    vt::write_picture_size_runs(two_seconds(), Runs{{32, 32, 30}, {64, 48, 30}});
  }
  static void TearDownTestSuite() {
    ::unsetenv("LOCALAPPDATA");
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path mixed() { return folder_->path() / "mixed.ts"; }
  static fs::path two_seconds() { return folder_->path() / "two_seconds.ts"; }
  static fs::path scratch() { return folder_->path(); }

  // A stand-in for the edit export that records what it was asked.
  staging::DimensionEditExport recording_export(std::string answer, bool passed = true) {
    // The callback holds a pointer to the fixture and must not outlive the test; the answer and
    // the flag are captured by value. It ignores the session and the output path, so it creates no
    // file.
    return [this, answer, passed](const veltrane::media::index::SourceSession&, const std::string&, std::uint64_t frames,
                                  const std::vector<staging::DimensionRange>& removed) {
      ++exports_;
      asked_frames_ = frames;
      asked_removed_ = removed;
      // Outcome and report text are handed over separately, so a test has to choose a flag that
      // fits its text.
      return veltrane::core::finished_step(passed, answer);
    };
  }

  // Counts calls since the last reset. The two fields below keep the latest call's arguments, and
  // keep older ones if the filter fails before exporting.
  int exports_ = 0;
  std::uint64_t asked_frames_ = 0;
  // Ranges are half open: {2, 4} removes frames 2 and 3.
  std::vector<staging::DimensionRange> asked_removed_;

 private:
  static vt::ScratchFolder* folder_;
};

vt::ScratchFolder* VideoDimensions::folder_ = nullptr;

TEST_F(VideoDimensions, ScanReportsEverySizeWithItsFramesAndSamples) {
  struct Case {
    fs::path input;
    // The same interval twice: as the number passed in and as the text the report prints, so 1e300
    // becomes 1e+300.
    double seconds;
    std::string interval;
    std::string expected_sizes;
    std::uint64_t frames;
  };
  // Sizes are listed with 32x32 first, although the mixed clip starts with 64x48. Its 32x32
  // pictures sit at 2, 3 and 5, hence count 3, first 2, last 5. A size that no sample hits is
  // still listed, with sample count 0 and its full frame count.
  const std::vector<Case> cases = {
      // Every picture sampled: each size's sample count is its frame count.
      {mixed(), 0, "0", size_entry(32, 32, 3, 3, 2, 5) + "," + size_entry(64, 48, 3, 3, 0, 4), 6},
      {mixed(), -2.5, "-2.5", size_entry(32, 32, 3, 3, 2, 5) + "," + size_entry(64, 48, 3, 3, 0, 4), 6},
      // One picture per second by timestamp, whichever size it has: 0, 25 (B), 50 (A).
      {two_seconds(), 1, "1", size_entry(32, 32, 2, 30, 0, 29) + "," + size_entry(64, 48, 1, 30, 30, 59), 60},
      // An interval beyond the 64-bit microsecond clock samples the first picture only.
      {two_seconds(), 1e300, "1e+300", size_entry(32, 32, 1, 30, 0, 29) + "," + size_entry(64, 48, 0, 30, 30, 59),
       60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.filename().string() + " every " + c.interval);
    EXPECT_EQ(to_json(staging::scan_video_dimensions(c.input, c.seconds)),
              "{\"schema\":\"dimension-scan-v1\",\"status\":\"PASSED\",\"sample_interval_seconds\":" + c.interval +
                  ",\"frame_count\":" + std::to_string(c.frames) + ",\"dimensions\":[" + c.expected_sizes + "]}");
  }
}

TEST_F(VideoDimensions, FilterRemovesEveryRunOfTheOtherSizes) {
  struct Case {
    fs::path input;
    int width;
    int height;
    std::vector<staging::DimensionRange> removed;
    std::uint64_t kept;
  };
  // In the mixed clip 64x48 sits at 0, 1 and 4. Removing {2, 4} and {5, 6} drops 2 + 1 frames of 6
  // and keeps 3.
  const std::vector<Case> cases = {
      {mixed(), 64, 48, {{2, 4}, {5, 6}}, 3},
      // Starting with the other size: the first removed range starts at 0.
      {mixed(), 32, 32, {{0, 2}, {4, 5}}, 3},
      {two_seconds(), 64, 48, {{0, 30}}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // One fixture object serves all the cases, so the count has to restart for each.
    exports_ = 0;
    const std::string answer = "{\"schema\":\"edit-export-v1\",\"status\":\"PASSED\"}";
    const std::string report = to_json(staging::filter_video_dimensions(c.input, (scratch() / "out.mkv").string(),
                                                                        c.width, c.height, recording_export(answer)));
    // All ranges go out in a single export call.
    EXPECT_EQ(exports_, 1);
    EXPECT_EQ(asked_removed_, c.removed);
    // The range count is not a frame count: the mixed clip reports 2 ranges for 3 removed frames.
    // The export's answer is embedded as a JSON object, not as an escaped string.
    EXPECT_EQ(report, "{\"schema\":\"dimension-filter-v1\",\"status\":\"PASSED\",\"width\":" + std::to_string(c.width) +
                          ",\"height\":" + std::to_string(c.height) + ",\"source_frames\":" +
                          std::to_string(asked_frames_) + ",\"kept_frames\":" + std::to_string(c.kept) +
                          ",\"removed_ranges\":" + std::to_string(c.removed.size()) + ",\"export_report\":" + answer +
                          "}");
  }
}

TEST_F(VideoDimensions, OneSizeOnlyIsScannedAsOneAndFilteredWithoutRanges) {
  const fs::path single = scratch() / "single.ts";
  vt::write_picture_size_runs(single, Runs{{48, 32, 12}});
  EXPECT_EQ(to_json(staging::scan_video_dimensions(single, 0)),
            "{\"schema\":\"dimension-scan-v1\",\"status\":\"PASSED\",\"sample_interval_seconds\":0,\"frame_count\":12,"
            "\"dimensions\":[" +
                size_entry(48, 32, 12, 12, 0, 11) + "]}");
  const std::string report = to_json(staging::filter_video_dimensions(single, (scratch() / "o.mkv").string(), 48, 32,
                                                                      recording_export("{\"status\":\"PASSED\"}")));
  EXPECT_NE(report.find("\"kept_frames\":12,\"removed_ranges\":0,"), std::string::npos) << report;
  EXPECT_TRUE(asked_removed_.empty());
  // An empty range list is also the starting state, so this frame count is what shows that the
  // export was really called.
  EXPECT_EQ(asked_frames_, 12u);
}

TEST_F(VideoDimensions, FilterTakesItsStatusFromTheExportsFirstStatus) {
  // Other failure wording is reduced to plain FAILED in the filter's own status, and a PASSED
  // nested deeper in the answer does not lift it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"status\":\"PASSED\"}", "PASSED"},
      {"{\"status\":\"FAILED VALIDATION\"}", "FAILED"},
      {"{\"status\":\"FAILED\",\"validation\":{\"status\":\"PASSED\"}}", "FAILED"},
      {"{\"reason\":\"no status at all\"}", "FAILED"},
  };
  for (const auto& [answer, status] : cases) {
    const std::string report = to_json(staging::filter_video_dimensions(mixed(), (scratch() / "o.mkv").string(), 64, 48,
                                                                        recording_export(answer, status == "PASSED")));
    const std::string start = "{\"schema\":\"dimension-filter-v1\",\"status\":\"" + status + "\",";
    EXPECT_EQ(report.substr(0, start.size()), start) << answer;
    // The answer is the last member, so it ends one character before the end of the report, ahead
    // of the closing brace.
    EXPECT_EQ(report.substr(report.size() - answer.size() - 1), answer + "}");
  }
}

TEST_F(VideoDimensions, UnusableInputsAndTargetsFailWithoutAnExport) {
  const fs::path fifo = scratch() / "pipe.ts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  vt::ClipOptions audio_only;
  audio_only.video = vt::VideoCodec::none;
  audio_only.audio = {vt::AudioTrack{}};
  const fs::path audio = scratch() / "audio.ts";
  vt::make_test_clip(audio, audio_only);

  struct Case {
    fs::path input;
    int width;
    int height;
    std::string error;  // the words, then which file and why
  };
  // Closes the error string and opens a detail string. The quotes added in the loop then complete
  // both members.
  const std::string input_failed = "input failed\",\"detail\":\"input ";
  // The last case pairs the width of one size with a height no picture has: width and height must
  // match together.
  const std::vector<Case> cases = {
      {scratch() / "missing.ts", 64, 48, input_failed + (scratch() / "missing.ts").string() + " does not exist"},
      {scratch(), 64, 48, input_failed + scratch().string() + " is a folder, not a file"},
      // A FIFO without writer must not block the open.
      {fifo, 64, 48, input_failed + fifo.string() + " is not a regular file"},
      {audio, 64, 48, "video stream missing"},
      {mixed(), 0, 48, "invalid target dimensions"},
      {mixed(), 64, 0, "invalid target dimensions"},
      {mixed(), 64, 64, "target dimensions were not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.string() + " " + c.error);
    exports_ = 0;
    EXPECT_EQ(to_json(staging::filter_video_dimensions(c.input, (scratch() / "o.mkv").string(), c.width, c.height,
                                                       recording_export("{}"))),
              kFailedFilter + "\"" + c.error + "\"}");
    EXPECT_EQ(exports_, 0);
    // The scan takes no target size, so only cases whose input is itself unusable must fail there
    // too, with the same message.
    if (c.width > 0 && c.height > 0 && c.error != "target dimensions were not found") {
      EXPECT_EQ(to_json(staging::scan_video_dimensions(c.input, 1)), kFailedScan + "\"" + c.error + "\"}");
    }
  }
  EXPECT_FALSE(fs::exists(scratch() / "o.mkv"));
}

// Where a damaged recording makes the demuxer lose sync, it answers EAGAIN and
// then reads on: every picture after the damage still counts.
TEST_F(VideoDimensions, ScanReadsOnPastARunOfZerosInTheRecording) {
  const fs::path damaged = scratch() / "zeros.ts";
  vt::damage_transport_stream(two_seconds(), damaged,
                              {{vt::TsDamage::zero_run, 0, 10, 0, 1, 188 * 4000}});
  const std::string report = to_json(staging::scan_video_dimensions(damaged, 0));
  ASSERT_EQ(report.find(kFailedScan), std::string::npos) << report;
  // The pictures of the second size all come after the damage.
  EXPECT_NE(report.find("{\"width\":64,\"height\":48,"), std::string::npos) << report;
}

TEST(DimensionFrameIndexCheck, PositionsNameExportFramesOnlyWhenTheCountsAgree) {
  // Only the frame count is set, since the check turns on it: one frame too few, one too many or
  // no index at all is a mismatch.
  index::IndexedFramePtsRange index;
  index.frame_count = 60;
  EXPECT_TRUE(staging::frame_index_matches_decoded(index, 60));
  EXPECT_FALSE(staging::frame_index_matches_decoded(index, 59));
  EXPECT_FALSE(staging::frame_index_matches_decoded(index, 61));
  EXPECT_FALSE(staging::frame_index_matches_decoded(std::nullopt, 60));
}

TEST(DimensionScanTotals, SampleClockSaturatesInsteadOfOverflowing) {
  staging::DimensionScanTotals totals(std::numeric_limits<double>::max());
  totals.add(8, 8, 5);  // the next sample time would pass the 64-bit range
  totals.add(8, 8, 1000000000000000000);
  // The second picture's time still fits in 64 bits. Had the next sample time wrapped round to a
  // low value, this picture would have been sampled too and the count would be 2.
  EXPECT_EQ(totals.summaries().at({8, 8}).sample_count, 1u);
  // Pictures that are not sampled still count as frames.
  EXPECT_EQ(totals.frame_count(), 2u);
}

}  // namespace
}  // namespace veltrane::media
