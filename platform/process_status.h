#pragma once
// Whether a process still runs, and which start it is: the start time in
// /proc/<pid>/stat (clock ticks since boot) tells a process from a later one
// that reuses its id.

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrane::platform {

enum class ProcessLookup {
  found,           // the process exists; its state and start time were read
  no_such_process, // no process has that id
  unreadable,      // it may exist but its status cannot be read (rights, hidepid, malformed)
};

struct ProcessStatus {
  char state = '?';               // field 3: 'R', 'S', 'Z' (zombie), 'X' (dead), ...
  std::uint64_t start_time = 0;   // field 22
};

ProcessLookup read_process_status(std::uint64_t pid, ProcessStatus& status);

// Parses one /proc/<pid>/stat line; the command name may hold ')' and blanks,
// so the fields are counted after the last ')'.
std::optional<ProcessStatus> parse_process_stat(std::string_view line);

// This process's start time; empty when /proc cannot tell it.
std::optional<std::uint64_t> current_process_start_time();

}  // namespace veltrane::platform
