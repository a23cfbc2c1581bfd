/*
 * Runs veltrane-cli with a test's arguments and gives back its exit code and both streams. A run
 * compared through expect_run also passes the reference-table check, because it goes through
 * run_cli.
 */
#include "tests/cli/cli_runs.h"

#include <gtest/gtest.h>

#include "tests/support/readme_tables.h"

namespace veltrane::test {

ProgramRun run_cli(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{VELTRANE_CLI_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ProgramRun run = run_program(all);
  // Every run holds the reference's row of its subcommand: each schema it prints
  // is named there.
  static const std::vector<ReadmeCommandRow> rows =
      read_command_table(read_source_reference(), "## veltrane-cli subcommands");
  // With no arguments the lookup is skipped, since front() on an empty vector is undefined. A word
  // without a row goes unchecked.
  if (const ReadmeCommandRow* row = arguments.empty() ? nullptr : find_row(rows, arguments.front())) {
    for (const std::string& problem : run_mismatches(*row, run.out, run.exit_code)) ADD_FAILURE() << problem;
  }
  return run;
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
