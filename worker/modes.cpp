#include "worker/modes.h"

#include <vector>

#include "worker/control_server_mode.h"
#include "worker/identity_modes.h"
#include "worker/index_modes.h"
#include "worker/navigation_info_modes.h"

namespace veltrane::worker {

std::span<const ModeSpec> worker_modes() {
  static const std::vector<ModeSpec> modes = {
      // Control server.
      optional_tail_mode("--control-server", {"--pipe"}, "--requests", run_control_server, {}, true),

      // Identity and maintenance.
      exact_mode("--source-identity", {"--input"}, run_source_identity),
      exact_mode("--trimmed-file-copy", {"--input", "--output", "--start-byte", "--byte-count"},
                 run_trimmed_file_copy),

      // Frame index and navigation.
      optional_tail_mode("--source-info", {"--input"}, "--index-decoder", run_source_info, {"software", "hardware"}),
      exact_mode("--intra-navigation", {"--input"}, run_intra_navigation),
      exact_mode("--index-sample", {"--input", "--frames", "--index-decoder"}, run_index_sample),

      // Navigation for the editor's timeline.
      optional_tail_mode("--navigation-info", {"--input"}, "--index-decoder", run_navigation_info, {"auto", "software"}),
      exact_mode("--navigation-progress", {"--input", "--progress-file"}, run_navigation_progress),
  };
  return modes;
}

}  // namespace veltrane::worker
