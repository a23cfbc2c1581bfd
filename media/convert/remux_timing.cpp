#include "media/convert/remux_timing.h"

namespace veltrane::media::convert {
namespace {

bool add_checked(std::int64_t a, std::int64_t b, std::int64_t& sum) {
  // The missing-value marker is not a timestamp either.
  return !__builtin_add_overflow(a, b, &sum) && sum != RemuxPacketTimes::none;
}

}  // namespace

void PcmAudit::add(const std::uint8_t* data, std::size_t size) {
  ++packets;
  bytes += size;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
}

bool repair_remux_timestamps(RemuxPacketTimes& times, std::optional<std::int64_t> last, bool reordered_video,
                             std::int64_t video_delay) {
  const std::int64_t none = RemuxPacketTimes::none;
  const std::int64_t d = times.duration > 0 ? times.duration : 1;
  std::int64_t next = 0;  // last + d
  const bool have_next = last.has_value() && add_checked(*last, d, next);
  if (last.has_value() && !have_next) return false;
  if (times.dts != none) {
    if (last.has_value() && times.dts <= *last) {
      std::int64_t shift = 0;
      if (__builtin_sub_overflow(next, times.dts, &shift)) return false;
      if (times.pts == none) {
        times.pts = next;
      } else if (!add_checked(times.pts, shift, times.pts)) {
        return false;
      }
      times.dts = next;
    } else if (times.pts == none) {
      times.pts = times.dts;
    }
  } else if (reordered_video && video_delay > 0) {
    if (times.pts != none) {
      if (last.has_value()) {
        times.dts = next;
      } else {
        std::int64_t back = 0;
        if (__builtin_mul_overflow(video_delay, d, &back) || __builtin_sub_overflow(times.pts, back, &times.dts) ||
            times.dts == none) {
          return false;
        }
      }
    } else {
      times.dts = last.has_value() ? next : 0;
      times.pts = times.dts;
    }
  } else {
    times.dts = last.has_value() ? next : 0;
    if (times.pts == none) times.pts = times.dts;
  }
  if (times.dts > times.pts) times.pts = times.dts;
  return true;
}

bool tolerated_mpeg12_step_back(std::int64_t previous, std::int64_t dts, std::int64_t duration) {
  const std::int64_t unit = duration > 1 ? duration : 1;
  std::int64_t bound = 0;
  std::int64_t step = 0;
  // A bound or a step beyond 64 bits is beyond any bound.
  if (__builtin_mul_overflow(unit, std::int64_t{4}, &bound)) bound = INT64_MAX;
  if (__builtin_sub_overflow(previous, dts, &step)) return false;
  return step <= bound;
}

}  // namespace veltrane::media::convert
