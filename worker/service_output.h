#pragma once
// Result lines of the modes that print a service's report unchanged.

#include <string>

namespace veltrane::worker {

// Prints `text` and a line feed on standard output and flushes it. Exit code
// 5 when the text holds the key "error" anywhere, else 0.
int print_service_text(std::string text);

}  // namespace veltrane::worker
