#include "worker/modes.h"

#include <vector>

#include "worker/control_server_mode.h"

namespace veltrane::worker {

std::span<const ModeSpec> worker_modes() {
  static const std::vector<ModeSpec> modes = {
      // Control server.
      {.word = "--control-server",
       .form = ArgumentForm::optional_tail,
       .count = 4,
       .fixed = {"--pipe"},
       .tail_name = "--requests",
       .tail_values = {},
       .tail_name_mismatch_is_invalid = true,
       .handler = run_control_server},
  };
  return modes;
}

}  // namespace veltrane::worker
