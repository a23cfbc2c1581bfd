/*
 * Places packets in source time against a list of windows. Timestamps are scaled to 128-bit
 * microseconds, and LatmWindows checks the order of its windows once, at construction, which
 * decides whether each later query searches or scans. Frame timestamps can also be given a closing
 * entry, so that the last frame has an end too.
 */
#include "media/staging/latm_windows.h"

#include <algorithm>
#include <limits>

namespace veltrane::media::staging {

std::optional<Microseconds128> microseconds_128(std::int64_t value, AVRational time_base) {
  if (time_base.num <= 0 || time_base.den <= 0) return std::nullopt;
  // Widened before multiplying: 63 + 31 + 20 bits stay below 127, so no 64-bit timestamp
  // overflows.
  const Microseconds128 scaled = static_cast<Microseconds128>(value) * time_base.num * 1000000;
  const Microseconds128 den = time_base.den;
  const Microseconds128 half = den / 2;
  // Round half away from zero.
  return scaled >= 0 ? (scaled + half) / den : -((-scaled + half) / den);
}

LatmWindows::LatmWindows(std::vector<LatmWindow> windows) : windows_(std::move(windows)) {
  for (std::size_t i = 1; i < windows_.size(); ++i) {
    // Touching windows such as [0, 10) and [10, 20) still count as ascending; an overlap forces
    // the full scan.
    if (windows_[i].start < windows_[i - 1].end) ascending_ = false;
  }
}

bool LatmWindows::contains(Microseconds128 t, Microseconds128 duration) const {
  if (windows_.empty()) return true;
  const Microseconds128 d = duration > 0 ? duration : 0;
  // For the window [100, 200), a packet at 90 lasting 10 ends at the start and is outside; lasting
  // 11 it is inside.
  const auto inside = [&](const LatmWindow& w) { return (w.start <= t && t < w.end) || (t < w.start && d > 0 && t + d > w.start); };
  if (!ascending_) return std::any_of(windows_.begin(), windows_.end(), inside);
  // Disjoint and ascending: only the first window ending after t can hold the
  // packet; every earlier one ends at or before it, every later one starts later.
  const auto next = std::upper_bound(windows_.begin(), windows_.end(), t,
                                     [](Microseconds128 value, const LatmWindow& w) { return value < w.end; });
  return next != windows_.end() && inside(*next);
}

std::optional<std::vector<std::int64_t>> extend_by_last_frame(std::vector<std::int64_t> pts,
                                                              __int128 frame_duration) {
  if (pts.empty()) return std::nullopt;
  const __int128 end = static_cast<__int128>(pts.back()) + frame_duration;
  if (end > std::numeric_limits<std::int64_t>::max() || end < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  pts.push_back(static_cast<std::int64_t>(end));
  return pts;
}

}  // namespace veltrane::media::staging
