#include "tests/support/read_calls.h"

#include <sys/syscall.h>
#include <sys/types.h>

#include <memory>

// Declared here rather than through <unistd.h>, whose declarations of read and
// pread (fortified ones among them) would clash with the definitions below.
extern "C" long syscall(long number, ...) noexcept;

namespace {

std::atomic<const veltrane::test::ReadCallHook*> current_hook{nullptr};
// The hook's own work (naming the descriptor) reads nothing, but a hook that
// did would come back here.
thread_local bool in_hook = false;

void before_read(int descriptor) {
  const veltrane::test::ReadCallHook* hook = current_hook.load(std::memory_order_acquire);
  if (hook == nullptr || in_hook) return;
  in_hook = true;
  (*hook)(descriptor);
  in_hook = false;
}

}  // namespace

namespace veltrane::test {

void set_read_call_hook(ReadCallHook hook) {
  static std::unique_ptr<const ReadCallHook> held;
  std::unique_ptr<const ReadCallHook> next = hook ? std::make_unique<const ReadCallHook>(std::move(hook)) : nullptr;
  current_hook.store(next.get(), std::memory_order_release);
  held = std::move(next);
}

}  // namespace veltrane::test

extern "C" {

ssize_t read(int descriptor, void* buffer, size_t count) {
  before_read(descriptor);
  return syscall(SYS_read, descriptor, buffer, count);
}

ssize_t pread(int descriptor, void* buffer, size_t count, off_t offset) {
  before_read(descriptor);
  return syscall(SYS_pread64, descriptor, buffer, count, offset);
}

ssize_t pread64(int descriptor, void* buffer, size_t count, off_t offset) {
  before_read(descriptor);
  return syscall(SYS_pread64, descriptor, buffer, count, offset);
}

}  // extern "C"
