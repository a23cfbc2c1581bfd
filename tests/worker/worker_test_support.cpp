#include "tests/worker/worker_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/readme_tables.h"

namespace veltrane::test {

namespace fs = std::filesystem;

namespace {

// The mode word of a command line: the first argument that is not part of a
// `--verify-output` pair, which may stand anywhere.
std::string mode_word(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--verify-output") {
      ++i;
      continue;
    }
    return arguments[i];
  }
  return {};
}

}  // namespace

ProgramRun run_worker_on_read_only(const fs::path& folder, const std::vector<std::string>& arguments) {
  if (run_program({"unshare", "-m", "true"}).exit_code != 0) {
    ProgramRun refused;
    refused.exit_code = kCannotMount;
    return refused;
  }
  std::vector<std::string> all{"unshare", "-m", "sh", "-c",
                               "mount --make-rprivate / && mount -t tmpfs -o ro tmpfs \"$0\" || exit " +
                                   std::to_string(kCannotMount) + "; exec \"$@\"",
                               folder.string(), VELTRANE_WORKER_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run_program(all);
}

ProgramRun run_worker(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{VELTRANE_WORKER_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ProgramRun run = run_program(all);
  // Every run any worker test makes holds the reference's row of its mode: the
  // schemas it prints and the exit code it ends with are named there.
  static const std::vector<ReadmeCommandRow> rows = read_command_table(read_source_reference(), "## Worker modes");
  if (const ReadmeCommandRow* row = find_row(rows, mode_word(arguments))) {
    for (const std::string& problem : run_mismatches(*row, run.out, run.exit_code)) ADD_FAILURE() << problem;
  }
  return run;
}

std::string sha256sum_of(const fs::path& file) {
  const ProgramRun run = run_program({"sha256sum", "--", file.string()});
  if (run.exit_code != 0 || run.out.size() < 64) throw std::runtime_error("sha256sum failed");
  return run.out.substr(0, 64);
}

}  // namespace veltrane::test
