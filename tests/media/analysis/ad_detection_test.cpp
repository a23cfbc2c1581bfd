// Commercial-break detection: the pure rules over hand-made scan results, and
// scans of generated clips checked against ffprobe's view of the same files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/main10_test_mkv.h"
#include "media/analysis/ad_audio_channels.h"
#include "media/analysis/ad_detection.h"
#include "media/analysis/ad_detection_report.h"
#include "media/analysis/ad_scan.h"
#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;
using namespace veltrane::media;

// Builds a hand-made record with 40 ticks between pictures, so frame 50 gets pts 2000 and frame
// 100 gets pts 4000; the exact report text further down relies on those numbers. Average, peak and
// contrast stay at their defaults, and the picture type is 'P' for each record.
analysis::AdFrameStatistics frame_at(std::uint64_t frame, bool black, double score) {
  analysis::AdFrameStatistics record;
  record.frame = frame;
  record.pts = static_cast<std::int64_t>(frame) * 40;
  record.black = black;
  record.score = score;
  record.picture_type = 'P';
  return record;
}

// Reduces markers to their frame numbers, in the order they were returned. Comparing the whole
// list catches a missing marker, an extra one and a wrong order at once.
std::vector<std::uint64_t> marker_frames(const std::vector<analysis::AdFrameStatistics>& markers) {
  std::vector<std::uint64_t> frames;
  for (const analysis::AdFrameStatistics& marker : markers) frames.push_back(marker.frame);
  return frames;
}

// The region gives the share to leave out at each edge, and the result is a half-open rectangle on
// a grid of 160 by 90 samples. Insets that would leave nothing must still yield at least one
// column and one row, so that measuring never runs over an empty area.
TEST(AdRules, AnalysisRectangleAlwaysHoldsASample) {
  struct Case {
    analysis::AdScanRegion region;
    analysis::AnalysisRectangle expected;
  };
  // Worked example: insets of 0.1 give left 0.1 * 160 = 16 and right 160 - 16 = 144. With 0.6 on
  // both sides the left edge is 96 and the right edge would be 64, so it is pulled up to 97. The
  // 1e300 inset checks that a huge value is limited and does not overflow on its way to an
  // integer.
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 160, 90}},
      {{0.1, 0.1, 0.1, 0.1}, {16, 9, 144, 81}},
      {{1.0, 0, 0, 0}, {159, 0, 160, 90}},      // only the last column
      {{0.6, 0, 0.6, 0}, {96, 0, 97, 90}},      // still the column at 96
      {{0, 1.0, 0, 0}, {0, 89, 160, 90}},       // only the last row
      {{0, 0.6, 0, 0.6}, {0, 54, 160, 55}},
      {{0, 0, 1e300, 0}, {0, 0, 1, 90}},
  };
  for (const Case& c : cases) {
    const analysis::AnalysisRectangle got = analysis::analysis_rectangle(c.region);
    EXPECT_EQ(got.left, c.expected.left) << c.region.left << " " << c.region.right;
    EXPECT_EQ(got.top, c.expected.top) << c.region.top << " " << c.region.bottom;
    EXPECT_EQ(got.right, c.expected.right) << c.region.left << " " << c.region.right;
    EXPECT_EQ(got.bottom, c.expected.bottom) << c.region.top << " " << c.region.bottom;
  }
}

// Runs the marker rules on records without decoding anything. A marker comes from a change of the
// black flag or from a score that reaches the threshold, and the spacing then thins out those that
// follow too closely.
TEST(AdRules, PictureMarkers) {
  struct Case {
    const char* name;
    std::vector<analysis::AdFrameStatistics> frames;
    std::uint64_t spacing;
    double scene_threshold;
    bool black_detection;
    bool scene_detection;
    std::vector<std::uint64_t> expected;
  };
  // Black begins at 20 and ends at 40. Frame 30 is black like the one before it, so it is no
  // change and gives no marker; the scores are all zero, so scene detection adds nothing.
  const std::vector<analysis::AdFrameStatistics> flags = {frame_at(10, false, 0), frame_at(20, true, 0),
                                                          frame_at(30, true, 0), frame_at(40, false, 0)};
  // With spacing 5, frame 103 lies 3 after the marker at 100 and is dropped, while 105 lies
  // exactly 5 after it and is kept. The distance therefore counts from the last marker kept, not
  // from the last candidate: 105 is only 2 away from 103.
  const std::vector<analysis::AdFrameStatistics> cuts = {frame_at(99, false, 0), frame_at(100, false, 0.5),
                                                         frame_at(103, false, 0.5), frame_at(105, false, 0.5)};
  // The high score on frame 0 gives no marker, because the first record has no predecessor.
  // Spacing 0 acts like 1, which lets neighbouring frames 1 and 2 both through.
  const std::vector<analysis::AdFrameStatistics> close = {frame_at(0, false, 0.9), frame_at(1, false, 0.9),
                                                          frame_at(2, false, 0.9)};
  // The scores sit on both sides of the limits the threshold is held to. A threshold of 0 is
  // raised to 0.01, so 0.005 fails and 0.01 passes, which shows that equality counts. A threshold
  // of 5 is lowered to 1.0, so 0.99 fails and 1.0 passes.
  const std::vector<analysis::AdFrameStatistics> weak = {frame_at(0, false, 0), frame_at(1, false, 0.005),
                                                         frame_at(2, false, 0.01), frame_at(3, false, 0.99),
                                                         frame_at(4, false, 1.0)};
  // The spacing of 1000 still yields the marker at 100: the first marker has no earlier one to
  // keep its distance from, so it is not measured from frame 0.
  const Case cases[] = {
      {"black flag changes", flags, 5, 0.3, true, true, {20, 40}},
      {"black detection off", flags, 5, 0.3, false, true, {}},
      {"spacing 5", cuts, 5, 0.3, true, true, {100, 105}},
      {"spacing 0 counts as 1", close, 0, 0.3, true, true, {1, 2}},
      {"spacing beyond every distance", cuts, 1000, 0.3, true, true, {100}},
      {"threshold 0 is 0.01", weak, 1, 0.0, true, true, {2, 3, 4}},
      {"threshold 5 is 1.0", weak, 1, 5.0, true, true, {4}},
      {"scene detection off", cuts, 1, 0.3, true, false, {}},
      {"both off", flags, 1, 0.3, false, false, {}},
  };
  for (const Case& c : cases) {
    analysis::ScanResult result;
    result.frames = c.frames;
    analysis::DuVirudozidParameters parameters;
    parameters.minimum_frame_spacing = c.spacing;
    parameters.scene_threshold = c.scene_threshold;
    parameters.black_detection = c.black_detection;
    parameters.scene_detection = c.scene_detection;
    EXPECT_EQ(marker_frames(analysis::transition_markers(result, parameters)), c.expected) << c.name;
  }
}

// Picture markers and audio marks are merged into one list ordered by frame. Audio marks are
// exempt from the minimum spacing, and marks that share a frame with another marker are folded
// into it.
TEST(AdRules, AudioMarksJoinThePictureMarkers) {
  analysis::ScanResult result;
  result.frames = {frame_at(99, false, 0), frame_at(100, false, 0.5), frame_at(103, false, 0.5)};
  // Frame 103 has a scene score of 0.5 but falls within the default spacing of 5 after frame 100.
  // Only this audio mark can bring it into the result.
  analysis::AdFrameStatistics beside = frame_at(103, false, 0);
  beside.channels_before = 2;
  beside.channels_after = 6;
  analysis::AdFrameStatistics on_marker = frame_at(100, false, 0);
  on_marker.channels_before = 6;
  on_marker.channels_after = 2;
  // A second change on the same frame, from 2 to 1 after 6 to 2. The merged marker takes both
  // counts from the later entry instead of joining them into 6 to 1.
  analysis::AdFrameStatistics later_same_frame = on_marker;
  later_same_frame.channels_before = 2;
  later_same_frame.channels_after = 1;
  analysis::AdFrameStatistics early = frame_at(50, false, 0);
  early.channels_before = 1;
  early.channels_after = 2;
  // The marks are deliberately out of frame order, with frame 50 last, so the test fails if the
  // merge relies on sorted input.
  result.audio_marks = {beside, on_marker, later_same_frame, early};

  const std::vector<analysis::AdFrameStatistics> markers =
      analysis::transition_markers(result, analysis::DuVirudozidParameters{});
  // Four audio marks and one picture marker come down to three entries. This must be an ASSERT,
  // since the lines below index into the list.
  ASSERT_EQ(marker_frames(markers), (std::vector<std::uint64_t>{50, 100, 103}));
  EXPECT_EQ(markers[1].score, 0.5);  // keeps its picture measures
  EXPECT_EQ(markers[1].channels_before, 2);  // the later change's counts
  EXPECT_EQ(markers[1].channels_after, 1);
  EXPECT_EQ(markers[2].channels_after, 6);  // despite the spacing

  // The whole report: an audio-only marker carries zero measures.
  result.scanned_frames = 3;
  // With only the mark on frame 50 left, frame 100 is a plain picture marker again and reports
  // zero channel counts, and 103 disappears because of the spacing. The default parameters have
  // audio channel detection off, yet the mark is still merged: the marks in the result decide, not
  // the flag.
  result.audio_marks = {early};
  result.audio_stream = 1;
  // Compares the whole text, so key order and the five decimals are part of the contract. The
  // analyzed count comes from the number of records and the scanned count from its own field; both
  // happen to be 3 here.
  EXPECT_EQ(
      to_json(analysis::transitions_report(result, 99, analysis::DuVirudozidParameters{})),
      "{\"schema\":\"du-virudozid-v2\",\"status\":\"PASSED\",\"start_frame\":99,\"decode_backend\":\"software\","
      "\"scanned_frames\":3,\"analyzed_frames\":3,\"skipped_frames\":0,\"parameters\":{\"scene_threshold\":0.30000,"
      "\"black_detection\":true,\"scene_detection\":true,\"audio_channel_detection\":false,\"audio_stream\":1,"
      "\"average_black_level\":0.07500,\"peak_black_level\":0.20000,\"contrast_threshold\":0.15000,"
      "\"minimum_frame_spacing\":5,\"i_and_p_frames_only\":false,\"region\":{\"left\":0.00000,\"top\":0.00000,"
      "\"right\":0.00000,\"bottom\":0.00000}},\"markers\":[{\"frame\":50,\"pts\":2000,\"score\":0.00000,"
      "\"average\":0.00000,\"peak\":0.00000,\"contrast\":0.00000,\"black\":false,\"picture_type\":\"P\","
      "\"audio_channel_change\":true,\"channels_before\":1,\"channels_after\":2},{\"frame\":100,\"pts\":4000,"
      "\"score\":0.50000,\"average\":0.00000,\"peak\":0.00000,\"contrast\":0.00000,\"black\":false,"
      "\"picture_type\":\"P\",\"audio_channel_change\":false,\"channels_before\":0,\"channels_after\":0}],"
      "\"audio_scan_complete\":true,\"audio_scan_end_us\":0,\"audio_decoder_error\":0,\"warning\":\"\"}");

  // Nothing scanned: the same report, FAILED; an error: the three keys alone.
  result.scanned_frames = 0;
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the report begins with this text.
  EXPECT_EQ(to_json(analysis::transitions_report(result, 99, analysis::DuVirudozidParameters{}))
                .rfind("{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"start_frame\":99,", 0),
            0u);
  result.error = "input failed";
  EXPECT_EQ(to_json(analysis::transitions_report(result, 99, analysis::DuVirudozidParameters{})),
            "{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"error\":\"input failed\"}");
}

// The values the modes decide on: the outcome, the error and the marker frames.
TEST(AdRules, ReportValuesCarryTheOutcomeAndTheMarkers) {
  struct Case {
    const char* name;
    std::uint64_t scanned_frames;
    const char* error;
    bool passed;
    std::vector<std::uint64_t> markers;
  };
  // Scanning nothing fails the report but leaves the markers of the records in place, with an
  // empty error. A scan error fails it too and drops the markers, even though four pictures were
  // scanned.
  const Case cases[] = {
      {"scanned", 4, "", true, {20, 40}},
      {"nothing scanned", 0, "", false, {20, 40}},
      {"failed", 4, "decoder failed", false, {}},
  };
  for (const Case& c : cases) {
    analysis::ScanResult result;
    result.frames = {frame_at(10, false, 0), frame_at(20, true, 0), frame_at(30, true, 0), frame_at(40, false, 0)};
    result.scanned_frames = c.scanned_frames;
    result.error = c.error;
    const analysis::AdTransitionsReport report =
        analysis::transitions_report(result, 7, analysis::DuVirudozidParameters{});
    EXPECT_EQ(report.passed, c.passed) << c.name;
    EXPECT_EQ(report.error, c.error) << c.name;
    EXPECT_EQ(marker_frames(report.markers), c.markers) << c.name;
  }

  // A single measured picture is enough for a calibration to pass.
  analysis::ScanResult measured;
  measured.frames = {frame_at(0, false, 0)};
  measured.scanned_frames = 1;
  EXPECT_TRUE(analysis::calibration_report(measured, 0, 1).passed);
  // A calibration without measured pictures supplies its own error text, although the scan result
  // it was given carries none. The transitions report differs here and leaves the error empty.
  const analysis::AdCalibrationReport nothing = analysis::calibration_report(analysis::ScanResult{}, 0, 1);
  EXPECT_FALSE(nothing.passed);
  EXPECT_EQ(nothing.error, "analysis failed");
  // The end frame is exclusive, so 5 to 5 selects nothing. The range is checked before the input
  // is opened, which is why the error speaks of the selection and not of the file.
  const analysis::AdCalibrationReport empty = analysis::calibrate_ad_thresholds("unused.mkv", 5, 5, {}, false);
  EXPECT_FALSE(empty.passed);
  EXPECT_EQ(empty.error, "selection is empty");
}

// A change maps to the first picture whose time is not earlier than its own. Changes outside the
// span of the pictures are dropped, and so are those that land before the start frame.
TEST(AdRules, ChannelChangesLandOnTheFirstPictureAtOrAfterThem) {
  // Pictures 0..4 at 100, 140, 180, 220, 260.
  std::vector<analysis::AdFrameStatistics> timeline;
  // Frame numbers equal the index in the timeline, which lets the checks below look up the
  // expected picture by the frame number of the mark.
  for (std::uint64_t frame = 0; frame < 5; ++frame) {
    analysis::AdFrameStatistics record;
    record.frame = frame;
    record.pts = 100 + 40 * static_cast<std::int64_t>(frame);
    record.picture_type = frame == 0 ? 'I' : 'P';
    timeline.push_back(record);
  }
  struct Case {
    std::int64_t time;
    std::uint64_t start_frame;
    int expected_frame;  // -1: dropped
  };
  // Time 101 lies between the pictures at 100 and 140 and goes to picture 1. Time 99 is dropped
  // although picture 0 follows it, because no picture was on show yet. With start frame 2, time
  // 139 lands on picture 1 and is dropped, while 141 lands on picture 2 and stays.
  const Case cases[] = {
      {99, 0, -1},   // before the first picture
      {100, 0, 0},   {101, 0, 1}, {140, 0, 1}, {141, 0, 2}, {260, 0, 4},
      {261, 0, -1},  // after the last picture
      {141, 2, 2},   {139, 2, -1},  // on a picture before the start frame
  };
  for (const Case& c : cases) {
    const std::vector<analysis::AdFrameStatistics> marks =
        analysis::map_channel_changes({{c.time, 2, 6}}, timeline, c.start_frame);
    if (c.expected_frame < 0) {
      EXPECT_TRUE(marks.empty()) << c.time;
      continue;
    }
    ASSERT_EQ(marks.size(), 1u) << c.time;
    EXPECT_EQ(marks[0].frame, static_cast<std::uint64_t>(c.expected_frame)) << c.time;
    // The mark takes its time and type from the picture it lands on, not from the moment of the
    // audio change.
    EXPECT_EQ(marks[0].pts, timeline[marks[0].frame].pts);
    EXPECT_EQ(marks[0].picture_type, timeline[marks[0].frame].picture_type);
    EXPECT_EQ(marks[0].channels_before, 2);
    EXPECT_EQ(marks[0].channels_after, 6);
  }
  // Two changes on one picture give two marks; nothing on an empty timeline.
  EXPECT_EQ(analysis::map_channel_changes({{150, 2, 6}, {170, 6, 2}}, timeline, 0).size(), 2u);
  EXPECT_TRUE(analysis::map_channel_changes({{150, 2, 6}}, {}, 0).empty());
}

// The percentile picks an element of the sorted values and does not interpolate. Calibration then
// adds a small margin to it so that pictures as dark as the samples still count as black.
TEST(AdRules, PercentileAndThresholds) {
  // Eleven unsorted values from 0.00 to 0.10: 0.9 * 10 gives index 9 of the sorted list, which is
  // 0.09.
  const std::vector<double> eleven = {0.05, 0.10, 0.00, 0.09, 0.01, 0.08, 0.02, 0.07, 0.03, 0.06, 0.04};
  EXPECT_EQ(analysis::percentile(eleven, 0.9), 0.09);
  EXPECT_EQ(analysis::percentile({0.6, 0.1, 0.5, 0.2, 0.4, 0.3}, 0.9), 0.6);  // lround(4.5) is 5, the largest
  EXPECT_EQ(analysis::percentile({}, 0.9), 0.0);

  struct Case {
    std::vector<analysis::AdFrameStatistics> frames;
    const char* thresholds;
  };
  analysis::AdFrameStatistics one;
  one.average = 0.05;
  one.peak = 0.1;
  one.contrast = 0.08;
  analysis::AdFrameStatistics bright;
  bright.average = 0.5;
  bright.peak = 0.99;
  bright.contrast = 0.3;
  // Identical records make the percentile equal to the value itself and so expose the margins:
  // 0.05 + 0.01 = 0.06 for the average, 0.1 + 0.02 = 0.12 for the peak and 0.08 + 0.02 = 0.10 for
  // the contrast. The bright peak would reach 0.99 + 0.02 = 1.01 and is held at 1.0.
  const Case cases[] = {
      {{one}, "\"sampled_frames\":1,\"average_black_level\":0.06000,\"peak_black_level\":0.12000,\"contrast_threshold\":0.10000}"},
      {{bright, bright}, "\"sampled_frames\":2,\"average_black_level\":0.51000,\"peak_black_level\":1.00000,\"contrast_threshold\":0.32000}"},
  };
  for (const Case& c : cases) {
    analysis::ScanResult result;
    result.frames = c.frames;
    result.scanned_frames = c.frames.size();
    // The range 7 to 9 is only echoed in the report. The sample count comes from the records, so
    // the case with one record reports 1 although the range spans two frames.
    EXPECT_EQ(to_json(analysis::calibration_report(result, 7, 9)),
              std::string("{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"PASSED\",\"first_frame\":7,"
                          "\"end_frame_exclusive\":9,") +
                  c.thresholds);
  }
  // Unlike the transitions report, which passes as soon as pictures were scanned, a calibration
  // needs measured pictures, because there is nothing to take a percentile of otherwise.
  analysis::ScanResult nothing;
  nothing.scanned_frames = 4;  // scanned, none measured
  EXPECT_EQ(to_json(analysis::calibration_report(nothing, 7, 9)),
            "{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"FAILED\",\"error\":\"analysis failed\"}");
}

// Tests share one scratch folder per suite, so a clip written by one test is visible to the later
// ones and file names must not clash. The derived audio fixture inherits the set-up and tear-down,
// and GoogleTest runs them once for each of the two suites, giving each its own folder.
class AdScan : public ::testing::Test {
 protected:
  // Runs before the first test of a suite. The environment variable is pointed into the scratch
  // folder here, overwriting any existing value, so it is in place before any scan starts.
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    ::setenv("LOCALAPPDATA", (folder_->path() / "cache").c_str(), 1);
  }
  // Deletes the folder object and clears the pointer, so the next suite that uses this fixture
  // starts with a fresh one.
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path path(const std::string& name) { return folder_->path() / name; }

  // Forwards to the scan with defaults that suit most tests: to the end of the file, default
  // parameters and software decoding. The last two arguments are swapped compared with the scanned
  // function, so that hardware can be allowed without naming a callback.
  static analysis::ScanResult scan(const fs::path& file, std::uint64_t start, std::uint64_t end = analysis::scan_to_end,
                                   const analysis::DuVirudozidParameters& parameters = {}, bool allow_hardware = false,
                                   const analysis::AdFrameCallback& on_frame = {}) {
    return analysis::scan_statistics(file, start, end, parameters, on_frame, allow_hardware);
  }

  static ScratchFolder* folder_;
};

ScratchFolder* AdScan::folder_ = nullptr;

// Scans each clip once from the beginning and once from frame 30, and requires the later scan to
// agree with the tail of the full one, picture by picture. The transport streams and the Matroska
// file must all number their frames alike.
TEST_F(AdScan, StartFrameLandsOnItsFrameInEveryContainer) {
  struct Case {
    const char* name;
    VideoCodec codec;
  };
  const Case cases[] = {
      {"clip.mkv", VideoCodec::h264},
      {"h264.ts", VideoCodec::h264},
      {"hevc.ts", VideoCodec::hevc},
      {"mpeg2.ts", VideoCodec::mpeg2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipOptions options;
    options.video = c.codec;
    options.frames = 75;
    // Groups of 12 put frame 30 inside the group that starts near 24, so the decoder has to begin
    // earlier and discard pictures. Open groups with B pictures make it harder still: pictures
    // around a key frame may need the group before it.
    options.gop = 12;
    options.b_frames = 2;
    options.closed_gop = false;
    const fs::path file = path(c.name);
    make_test_clip(file, options);

    // Sorting the times puts them in display order, so the index in this list is the frame number
    // the scan has to report.
    const std::vector<std::int64_t> times = probe_sorted_video_values(file, "frame=best_effort_timestamp");
    ASSERT_EQ(times.size(), 75u);
    const analysis::ScanResult whole = scan(file, 0);
    const analysis::ScanResult later = scan(file, 30);
    ASSERT_TRUE(whole.error.empty()) << whole.error;
    ASSERT_TRUE(later.error.empty()) << later.error;
    ASSERT_EQ(whole.frames.size(), 75u);
    ASSERT_EQ(later.frames.size(), 45u);
    // Pictures decoded only to reach the start frame are not counted: 75 - 30 = 45.
    EXPECT_EQ(later.scanned_frames, 45u);
    for (std::size_t i = 0; i < later.frames.size(); ++i) {
      const analysis::AdFrameStatistics& got = later.frames[i];
      const analysis::AdFrameStatistics& reference = whole.frames[30 + i];
      ASSERT_EQ(got.frame, 30 + i);
      // The time from ffprobe is the independent check. If both scans miscounted frames in the
      // same way, comparing them with each other would not show it.
      EXPECT_EQ(got.pts, times[30 + i]) << got.frame;
      EXPECT_EQ(got.average, reference.average) << got.frame;
      EXPECT_EQ(got.peak, reference.peak) << got.frame;
      EXPECT_EQ(got.contrast, reference.contrast) << got.frame;
      EXPECT_EQ(got.picture_type, reference.picture_type) << got.frame;
      // The first measured picture has nothing to differ from.
      EXPECT_EQ(got.score, i == 0 ? 0.0 : reference.score) << got.frame;
    }
  }
}

// Covers the exclusive end frame, the rhythm of the progress calls, the compact form of the
// detection and what happens when the start lies beyond the last picture.
TEST_F(AdScan, EndFrameProgressAndTheEndOfTheSource) {
  ClipOptions options;
  options.frames = 60;
  const fs::path file = path("sixty.mkv");
  make_test_clip(file, options);

  const analysis::ScanResult first_ten = scan(file, 0, 10);
  EXPECT_TRUE(first_ten.error.empty());
  EXPECT_EQ(first_ten.scanned_frames, 10u);
  ASSERT_EQ(first_ten.frames.size(), 10u);
  EXPECT_EQ(first_ten.frames.back().frame, 9u);

  std::vector<std::uint64_t> reported;
  const analysis::ScanResult all =
      scan(file, 0, analysis::scan_to_end, {}, false,
           [&](const analysis::AdFrameStatistics& record) { reported.push_back(record.frame); });
  EXPECT_EQ(all.frames.size(), 60u);
  // Progress is reported for the first picture, for every 25th one and for the last. In 60
  // pictures that is frame 0, frame 24 as the 25th, frame 49 as the 50th, and frame 59.
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{0, 24, 49, 59}));

  // The compact form: the black level alone decides, 10 % left out at each edge.
  std::vector<std::uint64_t> compact_progress;
  const std::string compact = to_json(analysis::detect_ad_transitions(
      file, 0, 0.25, 0.5, 3, [&](std::uint64_t frame) { compact_progress.push_back(frame); }));
  // Spells out what the compact call stands for. The report echoes its parameters, so comparing
  // the two texts also reveals a default that differs without moving any marker.
  analysis::DuVirudozidParameters expected;
  expected.scene_threshold = 0.25;
  expected.average_black_level = 0.5;
  expected.peak_black_level = 1.0;
  expected.contrast_threshold = 1.0;
  expected.minimum_frame_spacing = 3;
  expected.region = {0.1, 0.1, 0.1, 0.1};
  EXPECT_EQ(compact, to_json(analysis::detect_ad_transitions(file, 0, expected, {})));
  EXPECT_EQ(compact_progress, reported);

  // Beyond the last frame: nothing measured, a FAILED report; calibration too.
  const std::string beyond = to_json(analysis::detect_ad_transitions(file, 500, analysis::DuVirudozidParameters{}, {}));
  // Without an error text the failed report keeps its full form, so the start frame and the counts
  // can still be read from it.
  EXPECT_NE(beyond.find("\"status\":\"FAILED\",\"start_frame\":500,"), std::string::npos) << beyond;
  EXPECT_NE(beyond.find("\"scanned_frames\":0,"), std::string::npos) << beyond;
  EXPECT_EQ(to_json(analysis::calibrate_ad_thresholds(file, 500, 600, {}, false)),
            "{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"FAILED\",\"error\":\"analysis failed\","
            "\"detail\":\"input " + file.string() + " holds no picture of the range: it ends or breaks off first\"}");
}

TEST_F(AdScan, IAndPOnlySkipsBPicturesAndScoresAgainstTheLastReference) {
  // Flat pictures of rising luma, 6 levels apart (lossy with B pictures: a
  // sample may be off by one): the score of a P picture is the distance of
  // its level from the picture it was compared with, 3 steps back for the
  // last I or P, 1 step for the B picture before it.
  ClipOptions options;
  options.gop = 12;
  options.b_frames = 2;
  // Frame i gets luma 16 + 6 * i, so the last of the 36 pictures reaches 226. Each run is one
  // picture long, which makes every picture differ from its neighbour by the same step.
  for (int i = 0; i < 36; ++i) options.flat_runs.push_back({16 + 6 * i, 1});
  const fs::path file = path("rising.mkv");
  make_test_clip(file, options);
  const std::string types = probe_video_frames(file).frame_types;
  ASSERT_EQ(types.size(), 36u) << types;
  // Without a B picture in the clip the rest of the test would pass without proving anything.
  ASSERT_NE(types.find('B'), std::string::npos) << types;

  const analysis::ScanResult every = scan(file, 0);
  ASSERT_EQ(every.frames.size(), 36u);
  // A contrast near zero confirms that the pictures came out flat, so that the average can stand
  // for the level of the whole picture.
  for (const analysis::AdFrameStatistics& record : every.frames) ASSERT_LE(record.contrast, 2 / 255.0) << record.frame;
  analysis::DuVirudozidParameters parameters;
  parameters.i_and_p_frames_only = true;
  const analysis::ScanResult references = scan(file, 0, analysis::scan_to_end, parameters);
  // Skipped pictures still count as scanned, which keeps the frame numbers unchanged: the records
  // have gaps where the B pictures were and are not renumbered.
  EXPECT_EQ(references.scanned_frames, 36u);
  EXPECT_EQ(references.skipped_frames, static_cast<std::uint64_t>(std::count(types.begin(), types.end(), 'B')));
  std::vector<std::uint64_t> expected_frames;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i] != 'B') expected_frames.push_back(i);
  }
  std::vector<std::uint64_t> frames;
  for (const analysis::AdFrameStatistics& record : references.frames) {
    frames.push_back(record.frame);
    EXPECT_NE(record.picture_type, 'B');
  }
  ASSERT_EQ(frames, expected_frames);
  // Starts at 1 because the first record has no earlier picture and thus no meaningful score.
  for (std::size_t i = 1; i < references.frames.size(); ++i) {
    const double level = every.frames[references.frames[i].frame].average;
    const double previous = every.frames[references.frames[i - 1].frame].average;
    // The tolerance is 3 levels, half of one step. Comparing a P picture with the B picture before
    // it would give about 6 levels instead of about 18, well outside the tolerance.
    EXPECT_NEAR(references.frames[i].score, std::fabs(level - previous), 3 / 255.0) << references.frames[i].frame;
  }
}

// The simulated device opens and then fails after 10 transfers. The plain scan reports that
// failure to its caller, whereas detection and calibration start over in software and deliver a
// complete result.
TEST_F(AdScan, HardwareTransferFailureIsRepeatedInSoftware) {
  ClipOptions options;
  options.frames = 30;
  const fs::path file = path("hardware.mkv");
  make_test_clip(file, options);

  ffmpeg::HardwareDecodeSimulation failing;
  failing.device_opens = true;
  failing.transfers_before_failure = 10;
  {
    const ffmpeg::ScopedHardwareDecodeSimulation seam(failing);
    // The scan does not retry by itself. It returns the 10 pictures it has together with the
    // failure flag.
    const analysis::ScanResult result = scan(file, 0, analysis::scan_to_end, {}, true);
    EXPECT_EQ(result.error, "hardware frame transfer failed");
    EXPECT_TRUE(result.hardware_failure);
    EXPECT_EQ(result.frames.size(), 10u);
  }

  // Copied after the first scan has used the original, so both counters are set back to zero;
  // otherwise the count of opened devices below could include that scan.
  ffmpeg::HardwareDecodeSimulation detection = failing;
  detection.transfers = 0;
  detection.devices_opened = 0;
  std::vector<std::uint64_t> reported;
  {
    const ffmpeg::ScopedHardwareDecodeSimulation seam(detection);
    const std::string report = to_json(analysis::detect_ad_transitions(
        file, 0, analysis::DuVirudozidParameters{},
        [&](const analysis::AdFrameStatistics& record) { reported.push_back(record.frame); }));
    // All 30 pictures come from the software pass. The 10 from the broken hardware pass are thrown
    // away and not added, which would give 40.
    EXPECT_NE(report.find("\"status\":\"PASSED\",\"start_frame\":0,\"decode_backend\":\"software\","
                          "\"scanned_frames\":30,\"analyzed_frames\":30,"),
              std::string::npos)
        << report;
  }
  // One opening belongs to the hardware pass. The repeat must not ask for the device again.
  EXPECT_EQ(detection.devices_opened, 1);
  // The hardware pass reported its first and last frames, then the software pass began again.
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{0, 9, 0, 24, 29}));

  ffmpeg::HardwareDecodeSimulation calibration = failing;
  calibration.transfers = 0;
  calibration.devices_opened = 0;
  {
    const ffmpeg::ScopedHardwareDecodeSimulation seam(calibration);
    // The range 5 to 25 holds 20 pictures, more than the 10 transfers allowed, so the failure
    // strikes in the middle of the calibration. The sample count of 20 shows that the repeat
    // measured the full range.
    const std::string report = to_json(analysis::calibrate_ad_thresholds(file, 5, 25, {}, false));
    EXPECT_EQ(report.rfind("{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"PASSED\",\"first_frame\":5,"
                           "\"end_frame_exclusive\":25,\"sampled_frames\":20,",
                           0),
              0u)
        << report;
    // Without hardware allowed the device is never asked for.
    const analysis::ScanResult software = scan(file, 0, analysis::scan_to_end, {}, false);
    EXPECT_EQ(software.decode_backend, "software");
    EXPECT_TRUE(software.error.empty());
  }
  EXPECT_EQ(calibration.devices_opened, 1);
}

// Zeros inserted into the middle of a transport stream must not be taken for its end: the scan has
// to find its way back to the packets behind them.
TEST_F(AdScan, TransportStreamWithARunOfZerosScansToItsEnd) {
  ClipOptions options;
  options.frames = 100;
  const fs::path clean = path("clean.ts");
  make_test_clip(clean, options);
  std::vector<std::uint8_t> bytes = read_file_bytes(clean);
  // Transport stream packets are 188 bytes long; dividing and multiplying by 188 rounds the middle
  // down to a packet boundary, so no packet is cut in two.
  const std::size_t middle = bytes.size() / 2 / 188 * 188;
  // The zeros are inserted and do not replace anything. Their 153600 bytes are 817 packets and 4
  // bytes, so the packets behind them no longer sit on the old 188-byte grid and have to be found
  // again.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(middle), 150 * 1024, 0);
  const fs::path damaged = path("zeros.ts");
  write_file_bytes(damaged, bytes);

  // ffprobe itself stops at the damage; the picture times are those of the clean clip.
  const analysis::ScanResult result = scan(damaged, 0);
  EXPECT_EQ(result.error, "");
  ASSERT_FALSE(result.frames.empty());
  // Reaching the last picture is what counts. Pictures next to the gap may be lost, so the number
  // of frames is only printed and not checked.
  EXPECT_EQ(result.frames.back().pts, probe_sorted_video_values(clean, "frame=best_effort_timestamp").back())
      << result.frames.size() << " " << result.scanned_frames;
}

// Inputs that cannot be scanned must give a short error and no records, whether the scan starts at
// the first frame or further in.
TEST_F(AdScan, InputsThatAreNoVideoSource) {
  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
  make_test_clip(path("audio.mkv"), audio_only);
  // Opening a named pipe for reading normally waits for a writer, and none ever comes here. The
  // scan has to turn the pipe away, or this test would hang.
  const fs::path fifo = path("pipe.mkv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(path("folder.mkv"));
  folder_->write("empty.mkv", "");
  folder_->write("noise.mkv", std::string(3000, '\x21'));

  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"missing.mkv", "input failed"}, {"folder.mkv", "input failed"}, {"pipe.mkv", "input failed"},
      {"empty.mkv", "input failed"},   {"noise.mkv", "input failed"},  {"audio.mkv", "video stream missing"},
  };
  for (const Case& c : cases) {
    // Starting at 30 makes sure that the work of reaching a later frame does not replace the error
    // with another one.
    for (const std::uint64_t start : {0, 30}) {
      const analysis::ScanResult result = scan(path(c.name), start);
      EXPECT_EQ(result.error, c.error) << c.name << " from " << start;
      EXPECT_TRUE(result.frames.empty());
    }
  }
  // The pictures are looked for before the audio.
  analysis::DuVirudozidParameters with_audio;
  with_audio.audio_channel_detection = true;
  EXPECT_EQ(to_json(analysis::detect_ad_transitions(path("audio.mkv"), 0, with_audio, {})),
            "{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"error\":\"video stream missing\"}");
  // The file is missing as well, but the empty range is reported because it is checked first.
  EXPECT_EQ(to_json(analysis::calibrate_ad_thresholds(path("missing.mkv"), 100, 100, {}, false)),
            "{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"FAILED\",\"error\":\"selection is empty\",\"detail\":\"The "
            "frame range from 100 to 100 is empty: the end frame must lie after the first frame\"}");
}

// The generated clip contains one change, at frame 30, and detection with default parameters must
// mark exactly that one.
TEST_F(AdScan, BrightnessStepOfTheDeveloperFixtureIsMarked) {
  const fs::path file = path("ad-fixture.mkv");
  ASSERT_EQ(cli::write_main10_test_mkv(file.string(), 160, 90, 60, true), 0);
  const std::string report = to_json(analysis::detect_ad_transitions(file, 0, analysis::DuVirudozidParameters{}, {}));
  EXPECT_NE(report.find("\"markers\":[{\"frame\":30,"), std::string::npos) << report;
  EXPECT_NE(report.find("}],\"audio_scan_complete\""), std::string::npos) << report;
  // Looks for another frame key after the expected one; starting one character later keeps the
  // search from finding the same marker again. Together with the check on the list's beginning
  // this proves there is a single marker.
  EXPECT_EQ(report.find("\"frame\":", report.find("\"frame\":30,") + 1), std::string::npos) << report;
}

// ---- Audio channel-count marks ----

// The first audio frame FFmpeg decodes with `channels` channels: its time in
// the stream's ticks, and the last frame's time (ffprobe as the checker).
struct AudioFrames {
  // Stays at -1 when no frame has six channels, which the tests notice when they compare it with
  // the picture times.
  std::int64_t first_with_six = -1;
  std::int64_t last = -1;
};
// Reads one line per decoded audio frame, the time first and the channel count after the comma.
// Lines without a comma are skipped. The first time with six channels is kept, while the last time
// is overwritten on each line.
AudioFrames probe_audio_frames(const fs::path& file) {
  AudioFrames frames;
  std::istringstream lines(run_ffprobe({"-select_streams", "a:0", "-show_entries",
                                        "frame=best_effort_timestamp,channels", "-of", "csv=p=0", file.string()}));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::int64_t time = std::stoll(line.substr(0, comma));
    if (frames.first_with_six < 0 && std::stoi(line.substr(comma + 1)) == 6) frames.first_with_six = time;
    frames.last = time;
  }
  return frames;
}

// Adds what the channel-count tests share: parameters, cached clips and the expected marker text.
// The clips change from 2 to 6 channels, and their stream 1 holds the audio.
class AdAudioScan : public AdScan {
 protected:
  // Turning off both picture rules leaves the audio as the only source of markers, and no picture
  // is measured then. A stream of -1 lets the scan choose the audio stream itself.
  static analysis::DuVirudozidParameters audio_only_marks(std::int32_t stream = -1) {
    analysis::DuVirudozidParameters parameters;
    parameters.audio_channel_detection = true;
    parameters.audio_stream = stream;
    parameters.black_detection = false;
    parameters.scene_detection = false;
    return parameters;
  }
  // Creates a clip the first time its name is asked for and reuses it afterwards. An existing file
  // is returned without looking at the options, so a name must always go with the same options
  // within the suite.
  static fs::path clip(const std::string& name, const ChannelChangeClip& options) {
    const fs::path file = path(name);
    if (!fs::exists(file)) make_channel_change_clip(file, options);
    return file;
  }
  // The exact text of a marker that comes from the audio alone: zero measures and a change from 2
  // to 6. The type is fixed to P, so it only fits a change that lands on a P picture.
  static std::string marker(std::uint64_t frame, std::int64_t pts) {
    return "{\"frame\":" + std::to_string(frame) + ",\"pts\":" + std::to_string(pts) +
           ",\"score\":0.00000,\"average\":0.00000,\"peak\":0.00000,\"contrast\":0.00000,\"black\":false,"
           "\"picture_type\":\"P\",\"audio_channel_change\":true,\"channels_before\":2,\"channels_after\":6}";
  }
};

TEST_F(AdAudioScan, ChangeIsMarkedOnThePictureShownWhenItHappens) {
  const fs::path file = clip("change.ts", {});
  // Both streams of a transport stream count in 1/90000 s.
  const std::vector<std::int64_t> pictures = probe_sorted_video_values(file, "frame=best_effort_timestamp");
  ASSERT_EQ(pictures.size(), 100u);
  const std::int64_t change = probe_audio_frames(file).first_with_six;
  ASSERT_GT(change, pictures.front());
  // The same rule as in the mapping of channel changes, worked out here from the times ffprobe
  // gives: the first picture at or after the change. Its position in the sorted list is the
  // expected frame number.
  const auto shown = std::lower_bound(pictures.begin(), pictures.end(), change);
  ASSERT_NE(shown, pictures.end());
  const std::uint64_t frame = static_cast<std::uint64_t>(shown - pictures.begin());

  // From the audio alone: nothing measured, one marker with the timeline's zero measures.
  const std::string report = to_json(analysis::detect_ad_transitions(file, 0, audio_only_marks(), {}));
  // The scan passes with 100 pictures scanned and none analyzed, because the pictures are needed
  // only for their times.
  EXPECT_EQ(report.rfind("{\"schema\":\"du-virudozid-v2\",\"status\":\"PASSED\",\"start_frame\":0,"
                         "\"decode_backend\":\"software\",\"scanned_frames\":100,\"analyzed_frames\":0,",
                         0),
            0u)
      << report;
  // The parameters asked for -1, but the report names the stream that was actually used.
  EXPECT_NE(report.find("\"audio_channel_detection\":true,\"audio_stream\":1,"), std::string::npos) << report;
  // The list closes directly after the marker, so this one comparison also rules out a second
  // marker.
  EXPECT_NE(report.find("\"markers\":[" + marker(frame, *shown) +
                        "],\"audio_scan_complete\":true,\"audio_scan_end_us\":0,\"audio_decoder_error\":0,"
                        "\"warning\":\"\"}"),
            std::string::npos)
      << report;
  // Naming the stream gives the same; a picture marker on that frame becomes
  // the audio change and keeps its measures.
  EXPECT_EQ(to_json(analysis::detect_ad_transitions(file, 0, audio_only_marks(1), {})), report);
  analysis::DuVirudozidParameters every_picture = audio_only_marks();
  every_picture.scene_detection = true;
  every_picture.scene_threshold = 0.0;  // counts as 0.01, which the moving quarter of the pattern passes
  every_picture.minimum_frame_spacing = 1;
  // Leaves out the left and upper halves, so only the lower right quarter is measured, columns 80
  // to 160 and rows 45 to 90. That is where the picture moves, and still areas would dilute the
  // score.
  every_picture.region = {0.5, 0.5, 0.0, 0.0};
  const analysis::ScanResult measured = scan(file, 0, analysis::scan_to_end, every_picture);
  ASSERT_EQ(measured.error, "");
  ASSERT_EQ(measured.frames.size(), 100u);
  // Makes sure the frame would be marked for its picture alone; otherwise the merge of both kinds
  // would not be tested.
  ASSERT_GE(measured.frames[frame].score, 0.01);  // a picture marker of its own
  const std::vector<analysis::AdFrameStatistics> markers = analysis::transition_markers(measured, every_picture);
  const auto on_change = std::find_if(markers.begin(), markers.end(),
                                      [&](const analysis::AdFrameStatistics& marker) { return marker.frame == frame; });
  ASSERT_NE(on_change, markers.end());
  EXPECT_EQ(on_change->channels_before, 2);
  EXPECT_EQ(on_change->channels_after, 6);
  EXPECT_EQ(on_change->score, measured.frames[frame].score);
  EXPECT_EQ(on_change->average, measured.frames[frame].average);
  // The timeline record of this frame has an average of zero, so a positive value shows that the
  // measured record was kept.
  EXPECT_GT(on_change->average, 0.0);
  // Picture markers carry zero channel counts, so counting the others finds the audio changes:
  // just one.
  EXPECT_EQ(std::count_if(markers.begin(), markers.end(),
                          [](const analysis::AdFrameStatistics& marker) { return marker.channels_after > 0; }),
            1);
}

TEST_F(AdAudioScan, StartFrameAfterTheChangeStillDecodesFromTheFirstPicture) {
  const fs::path file = clip("change.ts", {});
  analysis::DuVirudozidParameters parameters = audio_only_marks();
  // Scene detection is switched on so that pictures are measured next to the audio work, which
  // gives the callback both kinds of records.
  parameters.scene_detection = true;
  // Timeline records have zero measures and measured pictures have an average above zero, so the
  // average tells the two kinds apart.
  struct Call {
    std::uint64_t frame;
    bool measured;
  };
  std::vector<Call> calls;
  const analysis::ScanResult result =
      scan(file, 60, analysis::scan_to_end, parameters, false, [&](const analysis::AdFrameStatistics& record) {
        calls.push_back({record.frame, record.average > 0});
      });
  ASSERT_EQ(result.error, "");
  EXPECT_TRUE(result.audio_marks.empty());  // the change falls before frame 60
  EXPECT_EQ(result.scanned_frames, 40u);
  ASSERT_EQ(result.frames.size(), 40u);
  EXPECT_EQ(result.frames.front().frame, 60u);
  // Timeline records (zero measures) of every 25th picture counted from frame
  // 0, at or after the start; measured ones from the start frame.
  const std::vector<std::pair<std::uint64_t, bool>> expected = {{60, true}, {74, false}, {84, true}, {99, false},
                                                                {99, true}};
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].frame, expected[i].first) << i;
    EXPECT_EQ(calls[i].measured, expected[i].second) << i;
  }
  // Before the change the mark is there.
  EXPECT_EQ(scan(file, 10, analysis::scan_to_end, parameters).audio_marks.size(), 1u);
}

// One clip starts its pictures 2.5 seconds late, the other stops them after 25 frames, so the
// channel change falls before the first picture or after the last. With no picture to sit on it is
// dropped, and that is not an error.
TEST_F(AdAudioScan, ChangesOutsideThePicturesAreDropped) {
  ChannelChangeClip late_pictures;
  late_pictures.video_delay_seconds = 2.5;
  late_pictures.video_frames = 50;
  ChannelChangeClip early_end;
  early_end.video_frames = 25;
  for (const fs::path& file : {clip("late-pictures.ts", late_pictures), clip("early-end.ts", early_end)}) {
    const std::vector<std::int64_t> pictures = probe_sorted_video_values(file, "frame=best_effort_timestamp");
    const std::int64_t change = probe_audio_frames(file).first_with_six;
    // Checks the clips themselves first: a change within the pictures would make the expectation
    // of no marks wrong.
    ASSERT_TRUE(change < pictures.front() || change > pictures.back()) << file;
    const analysis::ScanResult result = scan(file, 0, analysis::scan_to_end, audio_only_marks());
    EXPECT_EQ(result.error, "") << file;
    EXPECT_TRUE(result.audio_marks.empty()) << file;
    EXPECT_EQ(result.scanned_frames, pictures.size()) << file;
  }
}

// Damage in the last audio frame does not fail the scan. The marks found so far stay, and the
// report says how far the audio was read and which decoder error ended it.
TEST_F(AdAudioScan, DamageAtTheEndIsReportedAndKeepsTheMarks) {
  ChannelChangeClip options;
  options.damage = ChannelChangeClip::Damage::last_frame;
  const fs::path file = clip("damaged-tail.ts", options);
  const AudioFrames audio = probe_audio_frames(file);  // ffprobe decodes up to the damage
  const double start_seconds = std::stod(run_ffprobe({"-show_entries", "format=start_time", "-of", "csv=p=0",
                                                      file.string()}));
  // Converts ticks of 1/90000 s to microseconds, which is a factor of 100 / 9; adding 4 before the
  // division rounds to the nearest. For example 5 ticks are 55.6 microseconds, and (500 + 4) / 9
  // gives 56. The start time of the file is subtracted because the report counts from the
  // beginning of the recording.
  const std::int64_t end_us = (audio.last * 100 + 4) / 9 - std::llround(start_seconds * 1e6);
  char seconds[32];
  // The warning prints seconds with six decimals, so 1500000 microseconds become 1.500000.
  std::snprintf(seconds, sizeof seconds, "%f", static_cast<double>(end_us) / 1e6);

  const std::string report = to_json(analysis::detect_ad_transitions(file, 0, audio_only_marks(), {}));
  EXPECT_NE(report.find("\"status\":\"PASSED\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"audio_channel_change\":true,\"channels_before\":2,\"channels_after\":6}],"
                        "\"audio_scan_complete\":false,\"audio_scan_end_us\":" + std::to_string(end_us) +
                        ",\"audio_decoder_error\":-1094995529,\"warning\":\"Damaged audio at the end of the "
                        "recording; channel marks before " + seconds +
                        " seconds were retained. The remaining audio was not scanned.\"}"),
            std::string::npos)
      << report;
}

// Faults that would leave the marks incomplete or without a reliable picture time fail the whole
// scan. The reports then hold only the error and no markers.
TEST_F(AdAudioScan, AudioAndTimingFaultsFailTheScan) {
  ChannelChangeClip not_last;
  not_last.damage = ChannelChangeClip::Damage::before_last_frame;
  ChannelChangeClip first;
  first.damage = ChannelChangeClip::Damage::first_frame;
  ClipOptions silent;
  silent.frames = 30;
  make_test_clip(path("silent.mkv"), silent);
  make_repeated_timestamp_clip(path("repeated.mkv"), 30, 10);
  // Confirms that pictures 9 and 10 really share one time; otherwise the timing case below would
  // not exercise anything.
  ASSERT_EQ(probe_sorted_video_values(path("repeated.mkv"), "frame=best_effort_timestamp")[10],
            probe_sorted_video_values(path("repeated.mkv"), "frame=best_effort_timestamp")[9]);

  struct Case {
    fs::path file;
    std::int32_t stream;
    const char* error;
  };
  // Damage with good audio behind it fails, unlike damage in the very last frame, because later
  // changes could go unnoticed. A stream named by number must exist and hold audio, so 3 is
  // refused in the clip without audio and 0 in the clip where it is the video.
  const Case cases[] = {
      {clip("damage-then-more.ts", not_last), -1,
       "audio channel scan found damage before the end of the audio stream; exact marks unavailable"},
      {clip("damaged-first.ts", first), -1, "audio channel decoding failed (-1094995529)"},
      {path("silent.mkv"), 3, "selected audio stream missing"},
      {clip("change.ts", {}), 0, "selected audio stream missing"},  // stream 0 holds the pictures
      {path("repeated.mkv"), -1, "video channel-mark timing unavailable or discontinuous"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(analysis::detect_ad_transitions(c.file, 0, audio_only_marks(c.stream), {})),
              std::string("{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"error\":\"") + c.error + "\"}")
        << c.file;
  }

  // No audio and none named: the pictures are scanned, with a warning.
  const std::string silent_report =
      to_json(analysis::detect_ad_transitions(path("silent.mkv"), 0, audio_only_marks(), {}));
  EXPECT_NE(silent_report.find("\"status\":\"PASSED\",\"start_frame\":0,\"decode_backend\":\"software\","
                               "\"scanned_frames\":30,"),
            std::string::npos)
      << silent_report;
  // With no audio to choose, the stream stays at -1 in the report. The audio scan counts as
  // complete, since there was nothing left to read.
  EXPECT_NE(silent_report.find("\"audio_channel_detection\":true,\"audio_stream\":-1,"), std::string::npos);
  EXPECT_NE(silent_report.find("\"markers\":[],\"audio_scan_complete\":true,\"audio_scan_end_us\":0,"
                               "\"audio_decoder_error\":0,\"warning\":\"No audio track; no channel-change marks "
                               "were added\"}"),
            std::string::npos)
      << silent_report;
}

}  // namespace
