#pragma once
// Random bytes from the kernel's generator (the system-preferred generator).

#include <cstddef>

namespace veltrane::platform {

// Fills `size` bytes; false when the kernel cannot deliver them.
bool fill_random_bytes(void* buffer, std::size_t size);

}  // namespace veltrane::platform
