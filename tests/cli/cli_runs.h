#pragma once
// Runs of the built veltrane-cli, and the check of what one run shows a caller.

#include <string>
#include <vector>

#include "tests/support/test_process.h"

namespace veltrane::test {

ProgramRun run_cli(const std::vector<std::string>& arguments);

struct Expected {
  int exit_code;
  std::string out;
  std::string err;
};

// The exit code and both streams, exactly.
void expect_run(const std::vector<std::string>& arguments, const Expected& expected);

}  // namespace veltrane::test
