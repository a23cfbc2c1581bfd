/*
 * Builds sibling names for staging files from an output path, a label and a count, with
 * temporary_mkv drawing its count from a process-wide atomic so that concurrent callers never
 * share one.
 */
#include "media/convert/stage_names.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "media/staging/staging_file.h"

namespace veltrane::media::convert {

std::int64_t next_stage_count() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::int64_t previous = last.load();
  std::int64_t value = 0;
  // A failed exchange reloads `previous`, so the value is worked out again above the other
  // thread's count. With 100 given out and a clock still at 100, the next is 101.
  do {
    value = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, value));
  return value;
}

std::filesystem::path stage_sibling_name(const std::filesystem::path& output, std::string_view label,
                                         std::int64_t count, std::string_view extension) {
  // The output's own extension gives way to the stage's.
  return staging::staging_file_name(output.parent_path() / output.stem(), label, count, extension);
}

std::string temporary_mkv(const std::string& output, std::string_view label) {
  const std::u8string name = stage_sibling_name(std::filesystem::u8path(output), label, next_stage_count(), ".mkv")
                                 .u8string();
  return std::string(name.begin(), name.end());
}

}  // namespace veltrane::media::convert
