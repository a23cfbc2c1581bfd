/*
 * Checks the filter between a copy's progress updates and the caller's callback: which updates
 * pass, and what state is kept for those that do not. Recorder stores what gets through, so each
 * test can compare the whole sequence.
 */
#include "media/copy/export_progress.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::media {
namespace {

using Reports = std::vector<std::pair<std::string, double>>;

// The callback captures this, so a Recorder must stay where it was built.
struct Recorder {
  Reports reports;
  copy::ExportProgress callback = [this](std::string_view message, double fraction) {
    reports.emplace_back(std::string(message), fraction);
  };
};

TEST(ExportProgressReporter, ForwardsOnlyNewPercentsOrTexts) {
  Recorder r;
  copy::ExportProgressReporter reporter(r.callback);
  reporter.update("T", 0.5);
  reporter.update("T", 0.505);
  // Still 50 percent, so nothing is sent, yet the fraction is kept and goes out with the next
  // text.
  EXPECT_DOUBLE_EQ(reporter.last_fraction, 0.505);
  reporter.update("U", 0.505);
  EXPECT_EQ(r.reports, (Reports{{"T", 0.5}, {"U", 0.505}}));
}

TEST(ExportProgressReporter, NeverGoesBackwardsAndClamps) {
  Recorder r;
  copy::ExportProgressReporter reporter(r.callback);
  reporter.update("T", 0.7);
  reporter.update("T", 0.4);
  // A new text is sent even when its fraction falls back, but with the highest fraction so far,
  // 0.7.
  reporter.update("U", 0.4);
  reporter.update("U", 1.7);
  EXPECT_EQ(r.reports, (Reports{{"T", 0.7}, {"U", 0.7}, {"U", 1.0}}));
  EXPECT_EQ(reporter.last_percent, 100);

  Recorder fresh;
  copy::ExportProgressReporter negative(fresh.callback);
  negative.update("", -3);
  EXPECT_EQ(fresh.reports, (Reports{{"", 0.0}}));
}

TEST(ExportProgressReporter, IgnoresNonFiniteFractionsAndMissingCallbacks) {
  Recorder r;
  copy::ExportProgressReporter reporter(r.callback);
  reporter.update("T", 0.3);
  // The text changes too, so these updates would pass if the fraction were not tested first.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()})
    reporter.update("U", bad);
  EXPECT_EQ(r.reports, (Reports{{"T", 0.3}}));
  EXPECT_DOUBLE_EQ(reporter.last_fraction, 0.3);

  const copy::ExportProgress none;
  copy::ExportProgressReporter silent(none);
  silent.update("T", 0.9);
  // Without a callback the update leaves the starting values untouched.
  EXPECT_EQ(silent.last_fraction, 0.0);
  EXPECT_EQ(silent.last_percent, -1);
}

}  // namespace
}  // namespace veltrane::media
