#pragma once
// The gate between a long range operation and its caller's progress callback.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltrane::media::copy {

// Progress callback of a range operation: (text, fraction in 0 ... 1).
using ExportProgress = std::function<void(std::string_view message, double fraction)>;

// Keeps the fraction inside [0, 1] and never lets it go backwards, and forwards a
// report only when its whole percent or its text changes. Does not own the
// callback: the caller keeps it alive for the operation's whole run.
struct ExportProgressReporter {
  const ExportProgress& callback;
  double last_fraction = 0.0;
  std::int32_t last_percent = -1;
  std::string last_message;

  explicit ExportProgressReporter(const ExportProgress& progress) : callback(progress) {}

  // Offers one report; non-finite fractions and an empty callback change nothing.
  void update(std::string_view message, double fraction);
};

// The progress of one stage of a longer operation: a stage's p (clamped to
// 0 ... 1) reaches `reporter` as base + span × p. `reporter` must outlive it.
ExportProgress progress_window(ExportProgressReporter& reporter, double base, double span);

}  // namespace veltrane::media::copy
