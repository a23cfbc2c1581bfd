#include "media/convert/remux_timing.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::convert {
namespace {

bool add_checked(std::int64_t a, std::int64_t b, std::int64_t& sum) {
  // The missing-value marker is not a timestamp either.
  return !__builtin_add_overflow(a, b, &sum) && sum != RemuxPacketTimes::none;
}

constexpr AVRational kMicroseconds{1, 1000000};
// A millisecond clock's rounding of a time and of the place it was written at.
constexpr std::int64_t kRoundingUs = 1500;

}  // namespace

VideoClockRestore::VideoClockRestore(AVRational clock, AVRational frame_rate) : clock_(clock), rate_(frame_rate) {
  if (clock_.num <= 0 || clock_.den <= 0) return;
  std::int64_t den = clock_.den;
  // A clock of at most a millisecond has rounded the pictures' times; when
  // one picture is no whole number of its ticks, it is divided until one is,
  // so that the pictures of a constant rate land on their exact grid (29.97
  // from milliseconds: 1/30000). Only a rate whose grid stays within a
  // nominal picture rate's clock does so; another keeps the clock below.
  constexpr std::int64_t kFinestGrid = 240000;
  if (rate_.num > 0 && rate_.den > 0 && std::int64_t{clock_.den} <= std::int64_t{1000} * clock_.num) {
    const std::int64_t ticks_num = std::int64_t{rate_.den} * clock_.den;
    const std::int64_t ticks_den = std::int64_t{rate_.num} * clock_.num;
    const std::int64_t divide = ticks_den / std::gcd(ticks_num, ticks_den);
    if (divide > 1 && divide <= kFinestGrid * clock_.num / den) den *= divide;
  }
  constexpr std::int64_t kTicksPerSecond = 10000;
  const std::int64_t factor = (kTicksPerSecond * clock_.num + den - 1) / den;
  if (factor > 1) den *= factor;
  if (den <= std::numeric_limits<int>::max()) clock_.den = static_cast<int>(den);
}

bool VideoClockRestore::usable() const {
  if (clock_.num <= 0 || clock_.den <= 0 || rate_.num <= 0 || rate_.den <= 0) return false;
  // A picture must last more than twice the rounding on either side.
  return av_rescale(1000000, rate_.den, rate_.num) > 4 * kRoundingUs;
}

std::int64_t VideoClockRestore::frame_duration() const {
  const std::int64_t ticks =
      av_rescale_rnd(std::int64_t{clock_.den} * rate_.den, 1, std::int64_t{clock_.num} * rate_.num, AV_ROUND_NEAR_INF);
  return ticks > 0 ? ticks : 1;
}

std::int64_t VideoClockRestore::restore(std::int64_t t, AVRational from) {
  if (t == RemuxPacketTimes::none) return t;
  const std::int64_t own = av_rescale_q(t, from, clock_);
  const std::int64_t us = av_rescale_q(t, from, kMicroseconds);
  on_grid_ = true;
  if (!origin_us_) {
    origin_us_ = us;
    origin_ticks_ = own;
    return own;
  }
  const std::int64_t from_origin = us - *origin_us_;
  const std::int64_t picture_us_den = std::int64_t{1000000} * rate_.den;
  const std::int64_t k = av_rescale_rnd(from_origin, rate_.num, picture_us_den, AV_ROUND_NEAR_INF);
  const std::int64_t grid_us = av_rescale_rnd(k, picture_us_den, rate_.num, AV_ROUND_NEAR_INF);
  on_grid_ = std::llabs(from_origin - grid_us) <= kRoundingUs;
  if (!on_grid_) return own;
  return origin_ticks_ + av_rescale_rnd(k, std::int64_t{clock_.den} * rate_.den, std::int64_t{clock_.num} * rate_.num,
                                        AV_ROUND_NEAR_INF);
}

std::int64_t AudioClockRestore::restore(std::int64_t t, AVRational from, std::int64_t samples, std::int64_t duration,
                                        std::int64_t coded) {
  left_out_ = false;
  played_ = 0;
  if (t == RemuxPacketTimes::none) return t;
  const AVRational samples_clock = clock();
  std::int64_t start = av_rescale_q(t, from, samples_clock);
  const std::int64_t rounding = av_rescale(kRoundingUs, sample_rate_, 1000000);
  if (next_ && std::llabs(start - *next_) <= rounding) start = *next_;
  const std::int64_t length = samples > 0 ? samples : av_rescale_q(duration, from, samples_clock);
  if (!next_ && pictures_start_ && length > 0) {
    constexpr std::int64_t kMostPrimingFrames = 2;
    const std::int64_t before = *pictures_start_ - start;
    const std::int64_t frames = av_rescale_rnd(before, 1, length, AV_ROUND_NEAR_INF);
    if (frames >= 0 && frames <= kMostPrimingFrames && std::llabs(before - frames * length) <= rounding) {
      start = *pictures_start_ - frames * length;
    }
  }
  next_ = start + std::max<std::int64_t>(length, 0);
  played_ = length;
  if (!whole_frames_ || coded <= 0) return start;
  // `start` is where the samples play by their times; the packet is laid
  // where the whole frames before it end.
  std::int64_t laid = start;
  if (laid_end_) {
    const std::int64_t late = *laid_end_ - start;
    if (late > coded / 2) {
      left_out_ = true;
      return start;
    }
    if (late >= -(coded / 2)) laid = *laid_end_;
  }
  laid_end_ = laid + coded;
  // Only the last packet's length is kept by the file: it ends where its
  // samples end by their times, within its frame.
  played_ = std::clamp<std::int64_t>(*next_ - laid, 1, coded);
  return laid;
}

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
