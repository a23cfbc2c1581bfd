#pragma once
// The edit export modes: a source cut by a list of removed frame ranges
// (--export-edits), and the same driven by a saved single-source project
// (--export-project).

#include "worker/mode_options.h"

namespace veltrane::worker {

int run_export_edits(const ModeOptions& options);
int run_export_project(const ModeOptions& options);

}  // namespace veltrane::worker
