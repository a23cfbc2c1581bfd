#pragma once
// Times as the engine stores them: 100-nanosecond units since 1601-01-01 UTC.

#include <cstdint>

namespace veltrane::platform {

// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t filetime_epoch_offset_seconds = 11644473600;

inline std::int64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  return (seconds + filetime_epoch_offset_seconds) * 10000000 + nanoseconds / 100;
}

}  // namespace veltrane::platform
