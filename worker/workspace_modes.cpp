#include "worker/workspace_modes.h"

#include "media/workspace/cleanup_registry.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

// The sweep's report is printed as it is; a sweep that could not run says so
// in the report and is still not a failed request.
int run_cleanup_export_workspaces(const ModeOptions&) {
  return print_mode_text(media::workspace::cleanup_abandoned_exports(), true);
}

}  // namespace veltrane::worker
