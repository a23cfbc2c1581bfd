/*
 * Turns /proc/<pid>/stat into a state letter and a start time, or into the reason why that failed.
 * read_process_status fetches the line and hands it to parse_process_stat, which steps through the
 * blank-separated fields with next_field. The caller's `status` is written only after the line has
 * parsed, so it is untouched on other results.
 */
#include "platform/process_status.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

#include "platform/descriptor.h"

namespace veltrane::platform {

namespace {

constexpr std::size_t start_time_field = 22;
// The id and the name are fields 1 and 2, so the state comes first after the name.
constexpr std::size_t first_field_after_name = 3;

// Cuts the next field off the front of `rest`: from " S 1" it returns "S" and leaves " 1". An
// empty result means that no field is left.
std::string_view next_field(std::string_view& rest) {
  const std::size_t begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const std::size_t end = rest.find(' ');
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

}  // namespace

std::optional<ProcessStatus> parse_process_stat(std::string_view line) {
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(name_end + 1);
  while (!rest.empty() && (rest.back() == '\n')) rest.remove_suffix(1);
  ProcessStatus status;
  for (std::size_t field = first_field_after_name; field <= start_time_field; ++field) {
    const std::string_view text = next_field(rest);
    if (text.empty()) return std::nullopt;
    if (field == first_field_after_name) {
      if (text.size() != 1) return std::nullopt;
      status.state = text.front();
    } else if (field == start_time_field) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status.start_time);
      // The whole field must be a number that fits: "12x" or a value beyond 64 bits makes the line
      // malformed.
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    }
  }
  return status;
}

ProcessLookup read_process_status(std::uint64_t pid, ProcessStatus& status) {
  // Ruled out before the probe below, since kill takes 0 and negative ids as process groups.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return ProcessLookup::no_such_process;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno != ENOENT) return ProcessLookup::unreadable;
    // hidepid=2 hides other users' processes as if they did not exist; only a
    // signal probe tells a hidden process from a missing one.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessLookup::no_such_process;
    // Reached when the probe succeeds or is denied, which both mean that the id is in use.
    return ProcessLookup::unreadable;
  }
  char buffer[1024];
  ssize_t got;
  do {
    got = ::read(file.get(), buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  // A process that ends between the open and the read shows up as ESRCH.
  if (got < 0) return errno == ESRCH ? ProcessLookup::no_such_process : ProcessLookup::unreadable;
  const auto parsed = parse_process_stat(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (!parsed) return ProcessLookup::unreadable;
  status = *parsed;
  // A zombie is found too; callers must look at `state` to tell it from a running process.
  return ProcessLookup::found;
}

std::optional<std::uint64_t> current_process_start_time() {
  ProcessStatus status;
  if (read_process_status(static_cast<std::uint64_t>(::getpid()), status) != ProcessLookup::found) return std::nullopt;
  return status.start_time;
}

}  // namespace veltrane::platform
