/*
 * Runs child programs, and functions of the test program itself, with their standard output and
 * error going to scratch files that are read back once the run is over. A child gets its
 * descriptors from spawn file actions and is reaped by wait_for_exit before the files are read. A
 * function runs with descriptors 1 and 2 of this process swapped for the files and put back before
 * the reading, so writes from other threads meanwhile land in the files too.
 */
#include "tests/support/test_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "tests/support/test_files.h"

// Handed to the spawn, so a child sees variables a test has set with setenv.
extern char** environ;

namespace veltrane::test {

namespace fs = std::filesystem;

ProgramRun run_program(const std::vector<std::string>& arguments) {
  // Output goes to files rather than pipes, so a chatty program never blocks
  // on a full pipe while we wait for it.
  const ScratchFolder capture;
  const fs::path out_path = capture.path() / "stdout";
  const fs::path err_path = capture.path() / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn returns an error number and leaves no child to reap when it fails.
  if (spawned != 0) throw std::runtime_error("cannot start " + arguments.front());
  ProgramRun run;
  // The files are read only after this wait, when the program has finished writing them.
  run.exit_code = wait_for_exit(pid);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

namespace {

// Points a standard descriptor at a file until destroyed, then back.
class DescriptorRedirect {
 public:
  DescriptorRedirect(int descriptor, const fs::path& file) : descriptor_(descriptor), saved_(::dup(descriptor)) {
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || target < 0 || ::dup2(target, descriptor) < 0) {
      // A constructor that throws gets no destructor call, so both descriptors are closed here.
      if (target >= 0) ::close(target);
      if (saved_ >= 0) ::close(saved_);
      throw std::runtime_error("cannot redirect descriptor " + std::to_string(descriptor));
    }
    ::close(target);
  }
  ~DescriptorRedirect() {
    ::dup2(saved_, descriptor_);
    ::close(saved_);
  }
  DescriptorRedirect(const DescriptorRedirect&) = delete;
  DescriptorRedirect& operator=(const DescriptorRedirect&) = delete;

 private:
  int descriptor_;
  int saved_;
};

// C++ streams and C stdio may hold text back; it must leave while the descriptors still point
// where it belongs.
void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

CapturedOutput capture_output(const std::function<void()>& body) {
  const ScratchFolder capture;
  // Text buffered before the body belongs to the real output, not to the capture.
  flush_standard_streams();
  {
    const DescriptorRedirect out(1, capture.path() / "stdout");
    const DescriptorRedirect err(2, capture.path() / "stderr");
    try {
      body();
    } catch (...) {
      // Flushed before the exception unwinds the redirects, or the body's last text would reach
      // the real output.
      flush_standard_streams();
      throw;
    }
    flush_standard_streams();
  }
  return {read_file(capture.path() / "stdout"), read_file(capture.path() / "stderr")};
}

int wait_for_exit(pid_t pid) {
  // waitpid reads 0 and negative numbers as groups of children and could reap another one.
  if (pid <= 0) return -1;
  int status = 0;
  pid_t waited;
  // A signal handled during the wait interrupts it without the child having ended, so it is
  // repeated.
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace veltrane::test
