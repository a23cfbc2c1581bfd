#include "media/convert/staging_sibling.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/files.h"

namespace veltrane::media {

namespace {

// Names passed over before giving up: each one is a file that exists already.
constexpr int kReservationAttempts = 1000;

}  // namespace

std::int64_t next_staging_count() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::int64_t previous = last.load();
  std::int64_t value = 0;
  do {
    value = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, value));
  return value;
}

std::filesystem::path staging_sibling(const std::filesystem::path& output, std::string_view infix,
                                      std::int64_t count, std::string_view extension) {
  std::string suffix(infix);
  suffix += std::to_string(count);
  suffix += extension;
  return platform::bounded_sibling(output.parent_path() / output.stem(), {}, suffix);
}

std::filesystem::path reserve_staging_sibling(const std::filesystem::path& output, std::string_view infix,
                                              std::string_view extension, int& error) {
  error = EEXIST;
  for (int attempt = 0; attempt < kReservationAttempts; ++attempt) {
    std::filesystem::path name = staging_sibling(output, infix, next_staging_count(), extension);
    // 0666 before the umask, as any output the writers make.
    switch (platform::reserve_new_file(name, 0666)) {
      case platform::NewFile::created:
        error = 0;
        return name;
      case platform::NewFile::exists:
        continue;
      case platform::NewFile::failed:
        error = errno;
        return {};
    }
  }
  return {};
}

}  // namespace veltrane::media
