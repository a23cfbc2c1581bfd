#include "platform/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

namespace veltrane::platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

void ignore_file_size_limit_signal() { ::signal(SIGXFSZ, SIG_IGN); }

void set_process_priority(ProcessPriority priority) {
  int nice_value = 0;
  switch (priority) {
    case ProcessPriority::idle: nice_value = 19; break;
    case ProcessPriority::below_normal: nice_value = 10; break;
    case ProcessPriority::normal: nice_value = 0; break;
    case ProcessPriority::above_normal: nice_value = -5; break;
  }
  (void)::setpriority(PRIO_PROCESS, 0, nice_value);
}

void remove_environment_variable(const char* name) { ::unsetenv(name); }

}  // namespace veltrane::platform
