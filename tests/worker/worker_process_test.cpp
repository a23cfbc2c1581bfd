// Runs the built veltrane-worker and checks what a caller sees: lines, streams, exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

ProcessResult run_worker(const std::vector<std::string>& args) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto out = dir / ("veltrane-worker-out-" + std::to_string(::getpid()));
  const auto err = dir / ("veltrane-worker-err-" + std::to_string(::getpid()));
  std::string command = shell_quote(VELTRANE_WORKER_PATH);
  for (const auto& arg : args) command += " " + shell_quote(arg);
  command += " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string()) + " </dev/null";
  const int status = std::system(command.c_str());
  ProcessResult run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

}  // namespace

TEST(WorkerProcess, NoMatchPrintsBootstrapLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--no-such-mode"}, {"--export-range", "--input", "a"}, {"--PROBE", "--input", "a"}}) {
    const ProcessResult run = run_worker(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(WorkerProcess, BadVerifySwitchEndsWithExitTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--verify-output"}, {"--verify-output", "TRUE"}, {"--verify-output", "true", "--verify-output", "false"}}) {
    const ProcessResult run = run_worker(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "--verify-output requires one true or false value\n");
  }
}

TEST(WorkerProcess, NonAsciiArgumentsPassThroughUnchanged) {
  // The switch is recognised after an argument with accented letters and an empty one.
  const ProcessResult run = run_worker({"caf\xC3\xA9.mkv", "", "--verify-output", "false"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
}
