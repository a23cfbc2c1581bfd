#pragma once
// The built veltrane-worker run as a separate process, its standard output
// and error captured in files, for tests across two processes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern char** environ;

namespace veltrane::test {

class SpawnedWorker {
 public:
  explicit SpawnedWorker(const std::vector<std::string>& options) {
    static int counter = 0;
    const auto stem = std::filesystem::temp_directory_path() /
                      ("veltrane-worker-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    out_path_ = stem.string() + ".out";
    err_path_ = stem.string() + ".err";
    std::vector<std::string> args = {VELTRANE_WORKER_PATH};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnedWorker(const SpawnedWorker&) = delete;
  SpawnedWorker& operator=(const SpawnedWorker&) = delete;
  ~SpawnedWorker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    std::filesystem::remove(out_path_);
    std::filesystem::remove(err_path_);
  }

  pid_t pid() const { return pid_; }

  // Exit code; -1 when the worker ended by a signal or could not be started.
  int wait() { return wait_for_exit(std::exchange(pid_, -1)); }

  void kill_now() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  std::string standard_output() const { return read_file(out_path_); }
  std::string standard_error() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace veltrane::test
