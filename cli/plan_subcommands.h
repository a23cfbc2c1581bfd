#pragma once
// The render plan of one kept range of a source: as "render-plan-v1"
// (`render-plan`), as text for people (`explain-plan`) and summarised as
// "render-report-v1" (`render-report`), each from --input, --first-frame and
// --end-frame.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_render_plan(const Arguments& args);
int run_explain_plan(const Arguments& args);
int run_render_report(const Arguments& args);

}  // namespace veltrane::cli
