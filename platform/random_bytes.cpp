/*
 * Fills a buffer from getrandom, asking again for the rest after a short delivery or a signal, so
 * true means that every byte was written.
 */
#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace veltrane::platform {

bool fill_random_bytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // With flags 0 the call waits until the kernel's generator has been seeded.
    const ssize_t got = ::getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace veltrane::platform
