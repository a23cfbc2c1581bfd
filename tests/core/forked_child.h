#pragma once
// A child process that runs one function of the test program and exits with
// its result: the other end of a cross-process test.

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <random>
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

// Runs `step` (0, 1, 2, ...) without end in a child, kills the child with
// SIGKILL at a random moment after its first step has ended, and calls `check`
// with the round number; `rounds` times. False when a child could not be run.
inline bool kill_at_random_moments(int rounds, const std::function<void(std::size_t)>& step,
                                   const std::function<void(int)>& check) {
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> pause_us(0, 5000);
  for (int round = 0; round < rounds; ++round) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    ForkedChild child([&] {
      for (std::size_t i = 0;; ++i) {
        step(i);
        if (i == 0 && ::write(ready[1], "r", 1) != 1) return 3;
      }
      return 0;
    });
    // The kill falls inside the child's loop, not before it starts.
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    if (!started) return false;
    ::usleep(static_cast<useconds_t>(pause_us(random)));
    ::kill(child.pid(), SIGKILL);
    child.wait();
    check(round);
  }
  return true;
}

}  // namespace veltrane::test
