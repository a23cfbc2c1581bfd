#pragma once
// The worker's mode table: only modes whose services are built appear here.

#include <span>

#include "worker/dispatch.h"

namespace veltrane::worker {

std::span<const ModeSpec> worker_modes();

}  // namespace veltrane::worker
