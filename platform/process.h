#pragma once
// The running process as other parts of the engine name it.

#include <cstdint>

namespace veltrane::platform {

// This process's id, as it appears in work-file names and reports.
std::uint64_t current_process_id();

// Makes a write past the file-size limit (ulimit -f) fail with EFBIG instead of
// killing the process, so that work files are cleaned up as after any failed write.
void ignore_file_size_limit_signal();

// Scheduling priority of this process, from lowest to highest.
enum class ProcessPriority { idle, below_normal, normal, above_normal };

// Sets this process's nice value for `priority` (19, 10, 0, -5). A raise the
// user may not make is refused by the system; the outcome is not reported, as
// callers go on at whatever priority they have.
void set_process_priority(ProcessPriority priority);

// The cores this process may run on (its affinity mask, which taskset or a
// container narrows), at least 1.
unsigned usable_cores();

// The cores one decoder may spread over: the usable cores divided among the
// renders running side by side (CoreShare), at least 1.
unsigned core_share();

// Counts one render running side by side with others while it lives; codecs
// decoders opened meanwhile anywhere in the process take their share of the cores.
class CoreShare {
 public:
  CoreShare();
  ~CoreShare();
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;
};

// Removes `name` from this process's environment (nothing when it is not
// set). Call it only while no other thread reads the environment.
void remove_environment_variable(const char* name);

}  // namespace veltrane::platform
