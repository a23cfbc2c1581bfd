#pragma once
// The running process as other parts of the engine name it.

#include <cstdint>

namespace veltrane::platform {

// This process's id, as it appears in work-file names and reports.
std::uint64_t current_process_id();

// Makes a write past the file-size limit (ulimit -f) fail with EFBIG instead of
// killing the process, so that work files are cleaned up as after any failed write.
void ignore_file_size_limit_signal();

}  // namespace veltrane::platform
