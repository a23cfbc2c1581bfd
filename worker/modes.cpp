#include "worker/modes.h"

#include <vector>

namespace veltrane::worker {

std::span<const ModeSpec> worker_modes() {
  static const std::vector<ModeSpec> modes = {
  };
  return modes;
}

}  // namespace veltrane::worker
