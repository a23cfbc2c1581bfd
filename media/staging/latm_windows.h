#pragma once
// The source time the retained frame ranges of an edit cover, as windows in
// microseconds, and the test whether a LATM packet falls inside them. Every
// product and sum runs in 128 bits: timestamps come from the file and may lie
// anywhere in 64 bits. Private to the LATM staging.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace veltrane::media::staging {

using Microseconds128 = __int128;

// A timestamp of `time_base` in microseconds, rounded to nearest (halves away
// from zero, as av_rescale_q); exact for every 64-bit timestamp and positive
// time base. Empty for a time base that is not positive.
std::optional<Microseconds128> microseconds_128(std::int64_t value, AVRational time_base);

struct LatmWindow {
  Microseconds128 start = 0;
  Microseconds128 end = 0;
};

class LatmWindows {
 public:
  LatmWindows() = default;
  explicit LatmWindows(std::vector<LatmWindow> windows);

  bool empty() const { return windows_.empty(); }
  // True when there are no windows, or a window [s, e) has s <= t < e, or the
  // packet starts before s and its duration (counted when above 0) reaches
  // past s. A binary search when the windows are in ascending order.
  bool contains(Microseconds128 t, Microseconds128 duration) const;

 private:
  std::vector<LatmWindow> windows_;
  bool ascending_ = true;
};

// The frame timestamps extended by one entry, the end of the last frame: the
// last timestamp plus `frame_duration`. Empty when that end does not fit 64 bits.
std::optional<std::vector<std::int64_t>> extend_by_last_frame(std::vector<std::int64_t> pts,
                                                              __int128 frame_duration);

}  // namespace veltrane::media::staging
