#pragma once
// Result lines: a service's report printed unchanged, or a mode's own line.

#include <string>

namespace veltrane::worker {

// Prints `text` and a line feed on standard output and flushes it. Exit code
// 5 when the text holds the key "error" anywhere, else 0.
int print_service_text(std::string text);

// Prints `line` and a line feed on standard output, flushes it and returns `exit_code`.
int print_result_line(std::string line, int exit_code);

}  // namespace veltrane::worker
