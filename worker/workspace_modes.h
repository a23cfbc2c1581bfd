#pragma once
// `--cleanup-export-workspaces`: one sweep of the workspaces that earlier runs
// left behind when they ended abnormally.

#include "worker/dispatch.h"

namespace veltrane::worker {

// veltrane-worker --cleanup-export-workspaces
int run_cleanup_export_workspaces(const ModeOptions& options);

}  // namespace veltrane::worker
