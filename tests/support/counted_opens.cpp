/*
 * Puts its own open and open64 in front of the C library's, compares the path of each call with
 * the name set by count_opens_of, and passes the call on to the kernel. The name and the count are
 * atomic, since opens may come from several threads.
 */
#include "tests/support/counted_opens.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

std::atomic<const char*> counted_name{nullptr};
std::atomic<int> counted_opens{0};

int counted_open(const char* path, int flags, va_list arguments) {
  // A plain open passes no third argument, so va_arg must not be reached for it.
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  const char* name = counted_name.load();
  // The paths must match as text, and the count rises before the open, so failed opens count too.
  if (name != nullptr && path != nullptr && std::strcmp(path, name) == 0) ++counted_opens;
  // The direct system call avoids entering the replaced open again.
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = counted_open(path, flags, arguments);
  va_end(arguments);
  return fd;
}

// FFmpeg's own opens call the large-file name.
extern "C" int open64(const char* path, int flags, ...) noexcept __attribute__((alias("open")));

namespace veltrane::test {

void count_opens_of(const char* name) { counted_name = name; }

int take_counted_opens() { return counted_opens.exchange(0); }

}  // namespace veltrane::test
