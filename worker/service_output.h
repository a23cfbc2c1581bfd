#pragma once
// Result lines of the modes: a service's report printed unchanged, or a line
// the mode composed.

#include <string>
#include <string_view>

namespace veltrane::worker {

// Prints `text` and a line feed on standard output and flushes it. Exit code
// 5 when the text holds the key "error" anywhere, else 0.
int print_service_text(std::string text);

// Prints `line` and a line feed on standard output; returns `exit_code`.
int print_result_line(std::string line, int exit_code);

// "PASSED" or "FAILED".
std::string_view status_word(bool passed);

}  // namespace veltrane::worker
