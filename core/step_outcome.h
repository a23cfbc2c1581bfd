#pragma once
// The outcome of one step inside the engine. Callers decide on its status,
// phase and FFmpeg code, never on its text; the text is the step's own report,
// kept only because a report that is returned or printed embeds it as it was
// written.

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::core {

enum class StepStatus {
  passed,
  failed_validation,  // the step ran to its end and its audit refused the result
  failed,             // the step stopped on an error
};

struct StepOutcome {
  StepStatus status = StepStatus::failed;
  std::string phase;      // where a failure happened; empty when none is named
  std::string reason;     // its message
  std::string detail;     // a sentence naming the cause (which file, and why); empty when the step has none
  int ffmpeg_error = 0;   // FFmpeg's code of the failure; 0 when none
  std::string report;     // the step's report text
  std::vector<StepOutcome> parts;  // the outcomes of the steps it was made of, in order

  bool passed() const { return status == StepStatus::passed; }
  bool failed() const { return status == StepStatus::failed; }
};

// A step that ran to its end, passed or refused by its own audit.
StepOutcome finished_step(bool passed, std::string report);
// A step that stopped on an error.
StepOutcome failed_step(std::string_view phase, std::string_view reason, int ffmpeg_error, std::string report);

// A step refused before it started: {"error":reason}.
StepOutcome error_step(std::string_view reason);

// The report text of the outcome.
const std::string& to_json(const StepOutcome& outcome);

}  // namespace veltrane::core
