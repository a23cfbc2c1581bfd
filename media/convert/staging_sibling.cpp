#include "media/convert/staging_sibling.h"

#include <cerrno>

#include "media/convert/stage_names.h"
#include "platform/files.h"

namespace veltrane::media::convert {

namespace {

// Names passed over before giving up: each one is a file that exists already.
constexpr int kReservationAttempts = 1000;

}  // namespace

std::filesystem::path reserve_staging_sibling(const std::filesystem::path& output, std::string_view label,
                                              std::string_view extension, int& error) {
  error = EEXIST;
  for (int attempt = 0; attempt < kReservationAttempts; ++attempt) {
    std::filesystem::path name = stage_sibling_name(output, label, next_stage_count(), extension);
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

}  // namespace veltrane::media::convert
