/*
 * Builds the outcome records of processing steps, each carrying a finished report text that
 * to_json hands back unchanged.
 */
#include "core/step_outcome.h"

#include <utility>

#include "core/json_text.h"

namespace veltrane::core {

StepOutcome finished_step(bool passed, std::string report) {
  StepOutcome outcome;
  outcome.status = passed ? StepStatus::passed : StepStatus::failed_validation;
  outcome.report = std::move(report);
  return outcome;
}

// Sets no status, so the outcome keeps the one StepOutcome starts with.
StepOutcome failed_step(std::string_view phase, std::string_view reason, int ffmpeg_error, std::string report) {
  StepOutcome outcome;
  outcome.phase = phase;
  outcome.reason = reason;
  outcome.ffmpeg_error = ffmpeg_error;
  outcome.report = std::move(report);
  return outcome;
}

// The reason is stored twice, plain and quoted inside the report.
StepOutcome error_step(std::string_view reason) {
  return failed_step("", reason, 0, "{\"error\":" + json_quote(reason) + "}");
}

const std::string& to_json(const StepOutcome& outcome) { return outcome.report; }

}  // namespace veltrane::core
