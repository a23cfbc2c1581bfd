#pragma once
// Saving native edit projects and printing the render plan of a range.

#include "worker/dispatch.h"

namespace veltrane::worker {

// --save-project --input PATH --project PATH --first-frame N --end-frame N --journal PATH
// One source (identity and primary audio track) and one kept range, saved
// atomically; "PASSED", or "FAILED" with exit code 5.
int run_save_project(const ModeOptions& options);

// --save-edit-project --input PATH --project PATH --frame-count N --cuts LIST --journal PATH [pairs]
// The kept ranges of an edit with its streams, chapters, selection and audio
// settings, saved atomically. A malformed value or an option outside the
// project's limits ends it with exit code 2 and no output.
int run_save_edit_project(const ModeOptions& options);

// --plan --input PATH --first-frame N --end-frame N
// The "render-plan-v1" text of a one-range project; any failure prints the
// "worker-plan-error-v1" line with exit code 5.
int run_plan(const ModeOptions& options);

}  // namespace veltrane::worker
