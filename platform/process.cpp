#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

namespace veltrane::platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

void ignore_file_size_limit_signal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace veltrane::platform
