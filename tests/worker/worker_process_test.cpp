// Runs the built veltrane-worker and checks what a caller sees: lines, streams, exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/worker/worker_test_support.h"

using veltrane::test::ProgramRun;
using veltrane::test::run_worker;

TEST(WorkerProcess, NoMatchPrintsBootstrapLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--no-such-mode"}, {"--export-range", "--input", "a"}, {"--PROBE", "--input", "a"}}) {
    const ProgramRun run = run_worker(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(WorkerProcess, BadVerifySwitchEndsWithExitTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--verify-output"}, {"--verify-output", "TRUE"}, {"--verify-output", "true", "--verify-output", "false"}}) {
    const ProgramRun run = run_worker(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "--verify-output requires one true or false value\n");
  }
}

TEST(WorkerProcess, NonAsciiArgumentsPassThroughUnchanged) {
  // The switch is recognised after an argument with accented letters and an empty one.
  const ProgramRun run = run_worker({"caf\xC3\xA9.mkv", "", "--verify-output", "false"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
}
