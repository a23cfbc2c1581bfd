#include "worker/service_output.h"

#include <cstdio>

namespace veltrane::worker {

int print_service_text(std::string text) {
  const bool failed = text.find("\"error\"") != std::string::npos;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return failed ? 5 : 0;
}

}  // namespace veltrane::worker
