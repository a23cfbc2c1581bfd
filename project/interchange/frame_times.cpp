/*
 * Converts between display frame numbers and microseconds counted from the first frame, given a
 * list of pts and a time base. Towards microseconds, the distance in ticks is taken in wrapping
 * integers and then scaled in long double. Towards a frame, the time is rounded to a tick target
 * that a binary search looks up in the list. Floating-point results are clamped to the integer
 * type before they are cast.
 */
#include "project/interchange/frame_times.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrane::project::interchange {

namespace {

// g++ on x86-64 gives long double the 64-bit significand of the x87 format.
static_assert(std::numeric_limits<long double>::digits >= 64);

// The sum is formed unsigned because signed overflow is undefined, while unsigned arithmetic
// wraps.
std::int64_t wrapping_sum(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_product(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// The nearest int64, saturating where the value lies beyond the type.
std::int64_t saturated(long double value) {
  // The limits are tested before the cast, since casting a value the type cannot hold is
  // undefined.
  if (value >= 9223372036854775807.0L) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0L) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::uint64_t frame_microseconds(const std::vector<std::int64_t>& frame_pts, std::int64_t time_base_num,
                                 std::int64_t time_base_den, std::uint64_t frame) {
  if (frame_pts.empty() || time_base_num < 1 || time_base_den < 1) return 0;
  const std::uint64_t count = frame_pts.size();
  const std::int64_t first = frame_pts.front();
  std::int64_t delta = 0;
  if (frame < count) {
    delta = wrapping_sum(frame_pts[frame], -first);
  } else {
    // Past the list the last frame's duration repeats.
    const std::int64_t last = frame_pts.back();
    std::int64_t step = count > 1 ? wrapping_sum(last, -frame_pts[count - 2]) : 1;
    // Equal or falling last pts would make later frames stand still or run backwards, so they
    // advance by one tick each instead.
    if (step <= 0) step = 1;
    // With pts 0, 3003, 6006 and frame 4, step is 3003 and the frame lies 2 steps past the last: 2
    // * 3003 + 6006 = 12012 ticks. At a time base of 1/90000 that gives 133466 microseconds, the
    // fraction dropped.
    delta = wrapping_sum(wrapping_sum(wrapping_product(static_cast<std::int64_t>(frame + 1 - count), step), last),
                         -first);
  }
  const long double value = static_cast<long double>(time_base_num) * (static_cast<long double>(delta) * 1000000.0L) /
                            static_cast<long double>(time_base_den);
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0L) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t frame_at_microseconds(const std::vector<std::int64_t>& frame_pts, std::int64_t time_base_num,
                                    std::int64_t time_base_den, std::uint64_t microseconds) {
  if (frame_pts.empty() || time_base_num < 1 || time_base_den < 1) return 0;
  // Rounding absorbs small errors in the given time: at 1/90000, 33367 microseconds are 3003.03
  // ticks, which still finds a frame at tick 3003 rather than the one after it.
  const long double ticks = std::round(static_cast<long double>(microseconds) * static_cast<long double>(time_base_den) /
                                       (static_cast<long double>(time_base_num) * 1000000.0L));
  const std::int64_t first = frame_pts.front();
  const std::int64_t step = saturated(ticks);
  // A target beyond the int64 range lies after every frame.
  const std::int64_t target = first > 0 && step > std::numeric_limits<std::int64_t>::max() - first
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : first + step;
  // The binary search relies on the pts being in ascending order.
  return static_cast<std::uint64_t>(std::lower_bound(frame_pts.begin(), frame_pts.end(), target) - frame_pts.begin());
}

}  // namespace veltrane::project::interchange
