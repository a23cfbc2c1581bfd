#pragma once
// Identity of the running process.

#include <cstdint>

namespace veltrane::platform {

std::uint64_t current_process_id();

}  // namespace veltrane::platform
