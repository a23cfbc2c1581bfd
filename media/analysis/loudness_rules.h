#pragma once
// The rules of a loudness scan that need no media: which kept intervals are
// acceptable, which samples of a decoded frame a list of kept intervals keeps,
// and which measured values a report may publish.
//
// Sample positions and microsecond bounds are 128-bit: a timestamp a file can
// hold, times a sample rate, or an interval end near the 64-bit limit plus the
// timeline origin, never wraps.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::media::analysis {

using KeptInterval = std::pair<std::int64_t, std::int64_t>;  // [start, end) in microseconds

// Every start at least 0 and below its end, every start at or after the
// previous end (touching is allowed). An empty list is acceptable.
bool kept_intervals_valid(std::span<const KeptInterval> intervals);

// FFmpeg's av_rescale_q rounding: to nearest, halves away from zero.
__int128 rescale_nearest(__int128 value, __int128 multiplier, __int128 divisor);

// The sample at `rate` that timestamp `timestamp` of time base num/den falls
// on, rounded as av_rescale_q rounds. Held within +-2^96, far beyond any
// interval (which ends within 2^64 microseconds), so that later arithmetic on
// positions keeps to 128 bits; a position that far out selects nothing either way.
__int128 sample_position(std::int64_t timestamp, int num, int den, int rate);

// Samples [first, end) of a frame, both within 0..frame size.
struct SampleSlice {
  std::int64_t first = 0;
  std::int64_t end = 0;
};

struct FrameSelection {
  std::vector<SampleSlice> slices;  // in order, each non-empty
  std::size_t cursor = 0;           // first interval not yet passed
};

// The kept slices of a frame of `samples` samples whose first sample is at
// `position` (samples at `rate` on the timeline that starts at microsecond 0
// of the file's timestamps), for intervals measured from `origin_us`.
// Intervals before `cursor` are already passed; the result's cursor has moved
// past every interval that ends within the frame. A slice starts at the first
// sample at or after its interval's start and ends before the first sample at
// or after its end.
FrameSelection select_kept_samples(std::span<const KeptInterval> intervals, std::size_t cursor,
                                   __int128 position, std::int64_t samples, int rate, std::int64_t origin_us);

// What a report publishes of a finished measurement. NaN stands for null.
struct LoudnessPublication {
  double integrated_lufs;
  double loudness_range_lu;
  double sample_peak_dbfs;
  double true_peak_dbtp;
  std::string_view reason;  // empty when the integrated loudness is published
};

// `integrated` and `range` as the meter gives them (NaN when it gave none),
// the peaks as linear magnitudes.
LoudnessPublication publish_loudness(double measured_seconds, double integrated, double range,
                                     double sample_peak, double true_peak);

}  // namespace veltrane::media::analysis
