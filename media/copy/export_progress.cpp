/*
 * Thins out progress reports before they reach the callback and maps a stage's own progress onto
 * its slice of the whole.
 */
#include "media/copy/export_progress.h"

#include <algorithm>
#include <cmath>

namespace veltrane::media::copy {

void ExportProgressReporter::update(std::string_view message, double fraction) {
  if (!callback || !std::isfinite(fraction)) return;
  // After 0.5, a report of 0.3 stays at 0.5 and 50 percent, so only a new text gets it through.
  last_fraction = std::max(std::clamp(fraction, 0.0, 1.0), last_fraction);
  const auto percent = static_cast<std::int32_t>(last_fraction * 100.0);
  if (percent == last_percent && message == last_message) return;
  last_percent = percent;
  last_message = std::string(message);
  callback(message, last_fraction);
}

ExportProgress progress_window(ExportProgressReporter& reporter, double base, double span) {
  return [&reporter, base, span](std::string_view message, double fraction) {
    if (!std::isfinite(fraction)) return;
    reporter.update(message, base + span * std::clamp(fraction, 0.0, 1.0));
  };
}

}  // namespace veltrane::media::copy
