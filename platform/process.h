#pragma once
// The running process as other parts of the engine name it.

#include <cstdint>

namespace veltrane::platform {

// This process's id, as it appears in work-file names and reports.
std::uint64_t current_process_id();

}  // namespace veltrane::platform
