#include "tests/cli/cli_runs.h"

#include <gtest/gtest.h>

namespace veltrane::test {

ProgramRun run_cli(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{VELTRANE_CLI_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run_program(all);
}

void expect_run(const std::vector<std::string>& arguments, const Expected& expected) {
  std::string shown;
  for (const auto& word : arguments) shown += word + " ";
  const ProgramRun run = run_cli(arguments);
  EXPECT_EQ(run.exit_code, expected.exit_code) << shown;
  EXPECT_EQ(run.out, expected.out) << shown;
  EXPECT_EQ(run.err, expected.err) << shown;
}

}  // namespace veltrane::test
