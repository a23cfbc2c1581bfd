#pragma once
// A child process that runs one function of the test program and exits with
// its result: the other end of a cross-process test.

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "tests/support/test_process.h"

namespace veltrane::test {

class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(body());
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }

  // Exit code of the child; -1 when it ended otherwise.
  int wait() { return wait_for_exit(std::exchange(pid_, -1)); }

 private:
  pid_t pid_ = -1;
};

}  // namespace veltrane::test
