#pragma once
// Checks over saved texts: `validate-plan` (a saved render plan belongs to a
// source file) and `validate-render-report` (a render is complete, decided
// from its report, its track validation and its audio validation).

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_validate_plan(const Arguments& args);
int run_validate_render_report(const Arguments& args);

}  // namespace veltrane::cli
