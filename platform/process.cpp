#include "platform/process.h"

#include <unistd.h>

namespace veltrane::platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace veltrane::platform
