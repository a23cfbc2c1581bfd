#pragma once
// The built veltrane-worker run as a separate process, for tests across two
// processes: its standard output and error captured in files, or (piped) its
// standard input fed by the test and its standard output read line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern char** environ;

namespace veltrane::test {

class SpawnedWorker {
 public:
  struct Piped {};

  explicit SpawnedWorker(const std::vector<std::string>& options) { start(options, false); }
  SpawnedWorker(const std::vector<std::string>& options, Piped) { start(options, true); }
  SpawnedWorker(const SpawnedWorker&) = delete;
  SpawnedWorker& operator=(const SpawnedWorker&) = delete;
  ~SpawnedWorker() {
    close_input();
    if (output_ >= 0) ::close(output_);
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

  // Standard output (when not piped) and standard error as written so far.
  std::string standard_output() const { return read_file(out_path_); }
  std::string standard_error() const { return read_file(err_path_); }

  // Piped: writes all of `text` to the worker's standard input; false when
  // the worker no longer reads it.
  bool write_input(std::string_view text) {
    while (!text.empty() && input_ >= 0) {
      const ssize_t written = ::write(input_, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(written));
    }
    return text.empty();
  }

  // Piped: the end of the worker's standard input.
  void close_input() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }

  // Piped: the next line of standard output without its line feed; none at
  // its end (an unfinished last line is dropped). A worker silent for a
  // minute counts as ended, so a hang fails the test instead of stalling it.
  std::optional<std::string> read_line() {
    for (;;) {
      const std::size_t feed = buffered_.find('\n');
      if (feed != std::string::npos) {
        std::string line = buffered_.substr(0, feed);
        buffered_.erase(0, feed + 1);
        return line;
      }
      if (output_ < 0) return std::nullopt;
      pollfd ready{output_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 60000);
      if (polled < 0 && errno == EINTR) continue;
      char block[4096];
      const ssize_t got = polled > 0 ? ::read(output_, block, sizeof block) : 0;
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(std::exchange(output_, -1));
        continue;
      }
      buffered_.append(block, static_cast<std::size_t>(got));
    }
  }

 private:
  void start(const std::vector<std::string>& options, bool piped) {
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
    int to_worker[2] = {-1, -1};
    int from_worker[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped) {
      // A write after the worker ended must fail, not end the test program.
      ::signal(SIGPIPE, SIG_IGN);
      if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(from_worker, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, to_worker[0], 0);
      posix_spawn_file_actions_adddup2(&actions, from_worker[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
      ::close(to_worker[0]);
      ::close(from_worker[1]);
      input_ = to_worker[1];
      output_ = from_worker[0];
    }
  }

  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

}  // namespace veltrane::test
