/*
 * Writes one-line results to standard output and settles the exit code that goes with them.
 */
#include "worker/service_output.h"

#include <cstdio>

namespace veltrane::worker {

int print_service_text(std::string text) {
  // Searches the raw text without parsing it, so a string value "error" counts as well as a key.
  const bool failed = text.find("\"error\"") != std::string::npos;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return failed ? 5 : 0;
}

int print_result_line(std::string line, int exit_code) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return exit_code;
}

std::string_view status_word(bool passed) { return passed ? "PASSED" : "FAILED"; }

}  // namespace veltrane::worker
