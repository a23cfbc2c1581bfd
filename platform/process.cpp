/*
 * Reads and changes settings of the process as a whole: cores, id, nice value, one signal and the
 * environment. CoreShare objects keep an atomic count that core_share divides by, so the share
 * shrinks and grows as renders come and go, while a figure already returned stays as it was.
 */
#include "platform/process.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace veltrane::platform {

namespace {

// Renders holding a CoreShare now.
std::atomic<unsigned> side_by_side{0};

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the count of online processors
  // then serves instead.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

// With 16 usable cores, 3 renders get 5 each; 20 renders would get 0, which is raised to 1.
unsigned core_share() { return std::max(1u, usable_cores() / std::max(1u, side_by_side.load())); }

CoreShare::CoreShare() { side_by_side.fetch_add(1); }

CoreShare::~CoreShare() { side_by_side.fetch_sub(1); }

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
