#pragma once
// Running programs from tests: one run to its end with its output captured,
// capturing what a function of the test program writes, and waiting for a
// child process started otherwise.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace veltrane::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `arguments` (the first is the program, looked up on PATH when it has no
// slash; no shell) with standard input from /dev/null, and collects its
// standard output, standard error and exit code. Throws when it cannot start.
ProgramRun run_program(const std::vector<std::string>& arguments);

struct CapturedOutput {
  std::string out;
  std::string err;
};

// Runs `body` in this process with its standard output and standard error
// (the descriptors, so libraries' own writes count too) sent to files, and
// returns what each received.
CapturedOutput capture_output(const std::function<void()>& body);

// Waits for the child `pid` to end; its exit code, or -1 when it ended by a
// signal or could not be waited for.
int wait_for_exit(pid_t pid);

}  // namespace veltrane::test
