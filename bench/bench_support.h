#pragma once
// Shared pieces of the bench programs: the timed call, its error check and the
// values they print from the JSON text it returns.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace veltrane::bench {

// The text `build` returns and its wall time in seconds.
template <typename Build>
std::pair<std::string, double> timed(Build build) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = build();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {std::move(text), elapsed.count()};
}

// Prints a text that reports an "error" to standard error; true when it did.
inline bool report_error(const std::string& text) {
  if (text.find("\"error\"") == std::string::npos) return false;
  std::fprintf(stderr, "%s\n", text.c_str());
  return true;
}

// The bare value written after "KEY": up to the next ',' or '}'; "0" when the
// key is absent.
inline std::string bare_value(const std::string& text, const char* key) {
  const std::string pattern = std::string("\"") + key + "\":";
  const std::size_t at = text.find(pattern);
  if (at == std::string::npos) return "0";
  const std::size_t start = at + pattern.size();
  return text.substr(start, text.find_first_of(",}", start) - start);
}

// Prints the wall time, the report's status, the process's CPU time (user plus
// system, only `with_cpu`) and its peak resident memory in MiB, one per line,
// and returns 0; a report that did not pass goes to standard error, returning 1.
inline int print_passed_run(const std::string& report, double seconds, bool with_cpu = false) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const std::string status = bare_value(report, "status");
  if (status != "\"PASSED\"") {
    std::fprintf(stderr, "%s\n", report.c_str());
    return 1;
  }
  std::printf("%.3f\n%s\n", seconds, status.c_str());
  if (with_cpu) {
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%.3f\n", cpu);
  }
  std::printf("%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace veltrane::bench
