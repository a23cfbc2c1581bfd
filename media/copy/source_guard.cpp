/*
 * Builds the failed step for a changed source; the fixed form only supplies the reason as a quoted
 * JSON report.
 */
#include "media/copy/source_guard.h"

#include <utility>

#include "core/json_text.h"

namespace veltrane::media::copy {

core::StepOutcome source_changed_step(std::string report) {
  return core::failed_step("source", kSourceChanged, 0, std::move(report));
}

core::StepOutcome source_changed_error() {
  return source_changed_step("{\"error\":" + core::json_quote(kSourceChanged) + "}");
}

}  // namespace veltrane::media::copy
