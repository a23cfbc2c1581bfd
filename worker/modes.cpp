#include "worker/modes.h"

#include <vector>

#include "worker/control_server_mode.h"
#include "worker/identity_modes.h"

namespace veltrane::worker {

std::span<const ModeSpec> worker_modes() {
  static const std::vector<ModeSpec> modes = {
      // Control server.
      optional_tail_mode("--control-server", {"--pipe"}, "--requests", run_control_server, {}, true),

      // Identity and maintenance.
      exact_mode("--source-identity", {"--input"}, run_source_identity),
      exact_mode("--trimmed-file-copy", {"--input", "--output", "--start-byte", "--byte-count"},
                 run_trimmed_file_copy),
  };
  return modes;
}

}  // namespace veltrane::worker
