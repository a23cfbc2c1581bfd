#include "worker/workspace_modes.h"

#include <cstdio>
#include <string>

#include "media/export/cleanup_registry.h"

namespace veltrane::worker {

int run_cleanup_export_workspaces(const Arguments&) {
  const std::string line = core::cleanup_abandoned_exports() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace veltrane::worker
