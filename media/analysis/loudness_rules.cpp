/*
 * Does the integer timeline arithmetic of a loudness scan and decides which results are published.
 * sample_position() places a frame on the sample grid, and select_kept_samples() cuts the kept
 * intervals to that frame and returns a cursor for the next one. No state is held here: the caller
 * carries the cursor, and since it only moves forward, frames must come in timeline order.
 * publish_loudness() runs on the final values.
 */
#include "media/analysis/loudness_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrane::media::analysis {
namespace {

__int128 floor_divide(__int128 value, __int128 divisor) {
  __int128 quotient = value / divisor;
  // Division truncates towards zero, so an inexact negative quotient is one too high: -7 / 2 gives
  // -3 and is lowered to -4.
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

__int128 ceil_divide(__int128 value, __int128 divisor) { return -floor_divide(-value, divisor); }

// The first sample at or after microsecond `time_us` of the file's timeline.
__int128 first_sample_at(__int128 time_us, int rate) { return ceil_divide(time_us * rate, 1000000); }

std::int64_t clamp_to_frame(__int128 sample, std::int64_t samples) {
  // Clamping in 128 bits comes before the cast, so the narrowing cannot lose bits.
  return static_cast<std::int64_t>(std::clamp<__int128>(sample, 0, samples));
}

// A magnitude of 0.5 gives about -6.02; zero gives minus infinity, which the report writes as
// null.
double decibels(double magnitude) { return 20.0 * std::log10(magnitude); }

}  // namespace

bool kept_intervals_valid(std::span<const KeptInterval> intervals) {
  std::int64_t previous_end = 0;
  for (const auto& [start, end] : intervals) {
    if (start < 0 || start >= end || start < previous_end) return false;
    previous_end = end;
  }
  return true;
}

__int128 rescale_nearest(__int128 value, __int128 multiplier, __int128 divisor) {
  const __int128 product = value * multiplier;
  const __int128 half = divisor / 2;
  // Half the divisor is added to the magnitude: 5 / 2 becomes (5 + 1) / 2 = 3, and -5 / 2 becomes
  // -3.
  return product >= 0 ? (product + half) / divisor : -((-product + half) / divisor);
}

__int128 sample_position(std::int64_t timestamp, int num, int den, int rate) {
  constexpr __int128 limit = static_cast<__int128>(1) << 96;
  if (den <= 0 || num <= 0) return 0;
  return std::clamp(rescale_nearest(static_cast<__int128>(timestamp) * num, rate, den), -limit, limit);
}

FrameSelection select_kept_samples(std::span<const KeptInterval> intervals, std::size_t cursor,
                                   __int128 position, std::int64_t samples, int rate, std::int64_t origin_us) {
  FrameSelection selection;
  const __int128 frame_start_us = rescale_nearest(position, 1000000, rate) - origin_us;
  const __int128 frame_end_us = rescale_nearest(position + samples, 1000000, rate) - origin_us;
  while (cursor < intervals.size() && intervals[cursor].second <= frame_start_us) ++cursor;
  while (cursor < intervals.size() && intervals[cursor].first < frame_end_us) {
    const auto& [start, end] = intervals[cursor];
    // At 48000 Hz with origin 0 and position 48000, an interval from 1000010 to 1010000 starts at
    // ceil(48000.48) = 48001 and ends at 48480, giving the slice [1, 480).
    const std::int64_t first =
        clamp_to_frame(first_sample_at(static_cast<__int128>(start) + origin_us, rate) - position, samples);
    const std::int64_t last =
        clamp_to_frame(first_sample_at(static_cast<__int128>(end) + origin_us, rate) - position, samples);
    // An interval shorter than the sample spacing can round up to the same sample at both ends and
    // keep nothing.
    if (last > first) selection.slices.push_back({first, last});
    // The interval continues past this frame, so the cursor stays on it for the next one.
    if (end > frame_end_us) break;
    ++cursor;
  }
  selection.cursor = cursor;
  return selection;
}

LoudnessPublication publish_loudness(double measured_seconds, double integrated, double range,
                                     double sample_peak, double true_peak) {
  constexpr double null = std::numeric_limits<double>::quiet_NaN();
  LoudnessPublication published{null, null, decibels(sample_peak), null, ""};
  // A true peak the filter did not reach above the samples is the sample peak.
  published.true_peak_dbtp = decibels(true_peak > sample_peak ? true_peak : sample_peak);
  if (measured_seconds >= 0.4 && std::isfinite(integrated) && integrated > -70.0) {
    published.integrated_lufs = integrated;
    // Two seconds at -23 LUFS publish the integrated value but leave the range null, with an empty
    // reason.
    if (measured_seconds >= 3.0) published.loudness_range_lu = range;
  } else {
    // Length is tested first, so a short silent stream is reported as too short.
    published.reason = measured_seconds < 0.4 ? "Too short for a 400 ms integrated loudness block"
                                              : "Silence or audio below the -70 LUFS absolute gate";
  }
  return published;
}

}  // namespace veltrane::media::analysis
