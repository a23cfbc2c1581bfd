#include "worker/mode_output.h"

#include <cstdio>

namespace veltrane::worker {

bool service_text_passed(std::string_view text) { return text.find("\"error\"") == std::string_view::npos; }

int print_mode_text(std::string_view text, bool passed) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return passed ? exit_passed : exit_not_passed;
}

std::string_view status_word(bool passed) { return passed ? "PASSED" : "FAILED"; }

int print_service_text(std::string_view text) { return print_mode_text(text, service_text_passed(text)); }

}  // namespace veltrane::worker
