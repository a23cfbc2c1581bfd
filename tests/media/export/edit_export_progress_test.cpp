/*
 * Checks how reports about single kept ranges become one percent for the whole edit. A Recorder
 * holds a RangeProgress and keeps what reaches its two callbacks: the edit's progress, with
 * percent and scene, and the raw counts passed on from transcoding and validation. The tests begin
 * a range, report on it and, where a later range or report depends on it, finish it, then compare
 * what was recorded. A range percent is 2 plus the frames done times 88 over the frames of all
 * ranges, rounded down, so it stays between 2 and 90.
 */
#include "media/export/edit_export_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace veltrane::media {
namespace {

struct Call {
  // The callback hands over a bare pointer; copying it into a string keeps the record valid after
  // the call and makes == compare the characters.
  std::string text;
  int percent;
  std::uint64_t scene;
  std::uint64_t scene_count;
  friend bool operator==(const Call&, const Call&) = default;
};

struct Forwarded {
  std::string text;
  std::uint64_t current;
  std::uint64_t total;
  friend bool operator==(const Forwarded&, const Forwarded&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call.
// A failed comparison then shows calls as "Copying 46 1/1".
void PrintTo(const Call& call, std::ostream* out) {
  *out << call.text << " " << call.percent << " " << call.scene << "/" << call.scene_count;
}

// A progress state over `ranges` that records every report.
struct Recorder {
  // Both vectors are declared before state, so they exist before its callbacks can run and are
  // destroyed after it.
  std::vector<Call> calls;
  std::vector<Forwarded> forwarded;
  exporting::RangeProgress state;

  // The callbacks capture this, so a Recorder has to stay where it was built: the state of a copy
  // would still write into the vectors of the original.
  explicit Recorder(std::vector<exporting::FrameRange> ranges, bool with_progress = true)
      : state(exporting::make_range_progress(
            with_progress ? exporting::EditExportProgress(
                                [this](const char* text, int percent, std::uint64_t scene, std::uint64_t count) {
                                  calls.push_back({text, percent, scene, count});
                                })
                          : exporting::EditExportProgress(),
            [this](const char* text, std::uint64_t current, std::uint64_t total) {
              forwarded.push_back({text, current, total});
            },
            std::move(ranges))) {}
  // -1 is no percent a report gives, so a test that recorded nothing fails instead of matching by
  // chance.
  int last_percent() const { return calls.empty() ? -1 : calls.back().percent; }
};

// Half the range gives 2 + 500 x 88 / 1000 = 46. Finishing counts the whole range as done, so the
// report after it stands at 90 although it passes 0 frames.
TEST(EditExportProgress, OneRangeFillsTheBandFromTwoToNinety) {
  Recorder recorder({{0, 1000}});
  exporting::begin_range_progress(recorder.state, 0);
  exporting::report_range_progress(recorder.state, "Processing retained scene", 0);
  exporting::report_range_fraction(recorder.state, "Copying", 0.5);
  exporting::finish_range_progress(recorder.state);
  exporting::report_range_progress(recorder.state, "Retained scene verified", 0);
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{"Processing retained scene", 2, 1, 1},
                                               {"Copying", 46, 1, 1},
                                               {"Retained scene verified", 90, 1, 1}}));
}

// The ranges hold 100 and 300 frames and the gap between them counts for nothing, so the second
// starts at 2 + 100 x 88 / 400 = 24.
TEST(EditExportProgress, TheSecondRangeStartsWhereTheFirstEnded) {
  Recorder recorder({{0, 100}, {200, 500}});
  exporting::begin_range_progress(recorder.state, 0);
  exporting::finish_range_progress(recorder.state);
  exporting::begin_range_progress(recorder.state, 1);
  exporting::report_range_progress(recorder.state, "Processing retained scene", 0);
  EXPECT_EQ(recorder.calls.back(), (Call{"Processing retained scene", 24, 2, 2}));
  EXPECT_EQ(recorder.state.range_frames, 300u);
}

TEST(EditExportProgress, FractionsAreKeptInsideTheRange) {
  Recorder recorder({{0, 1000}});
  exporting::begin_range_progress(recorder.state, 0);
  // NaN has a row of its own because ordered comparisons with it are false, so a plain clamp could
  // let it through; it has to count as 0.
  const struct {
    double fraction;
    int percent;
  } cases[] = {{-0.5, 2}, {0.0, 2}, {0.25, 24}, {1.0, 90}, {7.0, 90}, {NAN, 2}, {INFINITY, 90}};
  for (const auto& c : cases) {
    exporting::report_range_fraction(recorder.state, "Copying", c.fraction);
    EXPECT_EQ(recorder.last_percent(), c.percent) << c.fraction;
  }
}

TEST(EditExportProgress, NoFramesReportTwoRatherThanDividingByZero) {
  Recorder recorder({});
  // The total is 0 frames here, so the 5 reported cannot be scaled. Scenes are numbered from 1
  // while their count is 0, hence 1/0; a stage text belongs to no scene and gives 0/0.
  exporting::report_range_progress(recorder.state, "Processing retained scene", 5);
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{"Processing retained scene", 2, 1, 0}}));
  exporting::report_stage_text(recorder.state, "Preparing input timing");
  EXPECT_EQ(recorder.calls.back(), (Call{"Preparing input timing", 1, 0, 0}));
}

TEST(EditExportProgress, TranscodeStopsAtEightyPercentOfTheRangeAndIsForwarded) {
  Recorder recorder({{0, 1000}});
  exporting::begin_range_progress(recorder.state, 0);
  // Transcoding fills the first 80 percent of the range: 500 of 1000 stands at position 400, which
  // is 2 + 35 = 37 percent.
  exporting::report_transcode_progress(recorder.state, "Encoding", 500, 1000);
  EXPECT_EQ(recorder.last_percent(), 2 + 400 * 88 / 1000);
  exporting::report_transcode_progress(recorder.state, "Encoding", 5000, 1000);  // beyond the range
  EXPECT_EQ(recorder.last_percent(), 2 + 800 * 88 / 1000);
  // The cap applies to the percent alone; the forwarded counts arrive as given, 5000 included.
  EXPECT_EQ(recorder.forwarded, (std::vector<Forwarded>{{"Encoding", 500, 1000}, {"Encoding", 5000, 1000}}));
}

TEST(EditExportProgress, ValidationStaysBetweenEightyFiveAndNinetyFivePercentAndNeverMovesBack) {
  Recorder recorder({{0, 1000}});
  exporting::begin_range_progress(recorder.state, 0);
  // Validation maps its own progress onto positions 850 to 950: 50 of 100 gives 900. 20 of 100
  // would give 870 and a total of 0 gives nothing to scale, so both leave 900 standing; 300 of 100
  // is capped at 950.
  const struct {
    std::uint64_t current;
    std::uint64_t total;
    std::uint64_t position;
  } steps[] = {{0, 100, 850}, {50, 100, 900}, {20, 100, 900}, {0, 0, 900}, {300, 100, 950}, {10, 100, 950}};
  for (const auto& step : steps) {
    exporting::report_validation_progress(recorder.state, "Validating encoded video", step.current, step.total);
    EXPECT_EQ(recorder.state.validation_position, step.position) << step.current << "/" << step.total;
    EXPECT_EQ(recorder.last_percent(), 2 + static_cast<int>(step.position * 88 / 1000));
  }
  EXPECT_EQ(recorder.forwarded.size(), std::size(steps));
}

// In-range positions from frame counts a command line may give: exact, never
// wrapping where length x percent passes 64 bits.
TEST(EditExportProgress, InRangePositionsAreExactForAnyLength) {
  constexpr std::uint64_t most = UINT64_MAX;
  // Dividing before multiplying avoids the overflow: the largest length is 184467440737095516
  // hundreds and 15 over, so 95 percent is 95 times the hundreds plus 15 x 95 / 100 = 14.
  // Fractions are dropped, as 79.2 becoming 79 shows.
  const struct {
    std::uint64_t length;
    std::uint64_t percent;
    std::uint64_t position;
  } cases[] = {{0, 80, 0},   {99, 80, 79},   {100, 85, 85},  {1001, 95, 950},
               {most, 80, most / 100 * 80 + (most % 100) * 80 / 100},
               {most, 95, 17524406870024074034ull}};
  for (const auto& c : cases) EXPECT_EQ(exporting::percent_of(c.length, c.percent), c.position) << c.length;

  Recorder recorder({{0, most}});
  exporting::begin_range_progress(recorder.state, 0);
  exporting::report_transcode_progress(recorder.state, "Encoding", most, most);
  EXPECT_EQ(recorder.last_percent(), 2 + 88 * 80 / 100);
  exporting::report_validation_progress(recorder.state, "Validating encoded video", 0, 100);
  EXPECT_EQ(recorder.state.validation_position, exporting::percent_of(most, 85));
  EXPECT_EQ(recorder.last_percent(), 2 + 88 * 85 / 100);
}

// Ranges rendered side by side report in any order; the caller hears only
// the range collected now, each on its own band, so the percent never goes
// back and the scenes follow each other.
TEST(EditExportProgress, SideBySideRangesAreToldInRangeOrder) {
  // With 400 frames in all, the first range owns 2 to 24 percent and the second 24 to 90.
  Recorder recorder({{0, 100}, {200, 500}});
  exporting::OrderedRangeProgress ordered(recorder.state);
  exporting::RangeProgress first = ordered.for_range(0);
  exporting::RangeProgress second = ordered.for_range(1);
  exporting::report_range_fraction(second, "Copying", 0.5);  // before any range is collected
  ordered.begin(0, "Processing retained scene");
  exporting::report_range_fraction(second, "Copying", 1.0);  // range 0 is collected
  exporting::report_transcode_progress(first, "Encoding", 50, 100);
  // Dropped from both callbacks, since range 0 is the one collected; the forwarded list at the end
  // therefore has a single entry.
  exporting::report_transcode_progress(second, "Encoding", 70, 100);
  exporting::report_range_fraction(first, "Copying", 0.5);
  ordered.finish(0, "Retained scene verified");
  exporting::report_range_fraction(second, "Copying", 0.9);  // between the two
  ordered.begin(1, "Processing retained scene");
  exporting::report_range_fraction(second, "Copying", 0.5);
  ordered.finish(1, "Retained scene verified");
  // Encoding 50 of 100 counts as 40 frames, 2 + 8 = 10; copying half of range 0 gives 13, and half
  // of range 1 is frame 250 of 400, 2 + 55 = 57.
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{"Processing retained scene", 2, 1, 2},
                                               {"Encoding", 10, 1, 2},
                                               {"Copying", 13, 1, 2},
                                               {"Retained scene verified", 24, 1, 2},
                                               {"Processing retained scene", 24, 2, 2},
                                               {"Copying", 57, 2, 2},
                                               {"Retained scene verified", 90, 2, 2}}));
  EXPECT_EQ(recorder.forwarded, (std::vector<Forwarded>{{"Encoding", 50, 100}}));
}

TEST(EditExportProgress, WithoutACallbackTheTranscoderIsStillTold) {
  Recorder recorder({{0, 10}}, false);
  exporting::begin_range_progress(recorder.state, 0);
  exporting::report_stage_text(recorder.state, "Preparing");
  exporting::report_range_fraction(recorder.state, "Copying", 0.5);
  exporting::report_transcode_progress(recorder.state, "Encoding", 1, 10);
  exporting::report_validation_progress(recorder.state, "Validating", 1, 10);
  EXPECT_TRUE(recorder.calls.empty());
  // Only the transcode and validation reports carry counts to forward; the stage text and the
  // fraction leave no trace here.
  EXPECT_EQ(recorder.forwarded, (std::vector<Forwarded>{{"Encoding", 1, 10}, {"Validating", 1, 10}}));
}

}  // namespace
}  // namespace veltrane::media
