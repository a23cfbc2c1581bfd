/*
 * Works out presentation and decode timestamps as plain lists of numbers. Display-order pts come
 * from a decoded index and can be repaired for two known defects; pts in decode order then give
 * the dts, either built afresh at a constant step or lowered from those read. The index reader
 * throws on failure, while the others return false or an empty optional.
 */
#include "media/staging/legacy_timeline.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace veltrane::media::staging {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
// Twice this is 2^63 - 2, so 2 * duration still fits 64 bits.
constexpr std::int64_t kLargestAcceptedDuration = (std::int64_t{1} << 62) - 1;

bool fits_64(__int128 value) {
  return value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::vector<std::int64_t> decoded_pts(const index::DecodedIndexBuild& build) {
  if (!build.error.empty() || !build.index || build.index->header.sample) {
    throw std::runtime_error("complete decoded index unavailable");
  }
  const index::DecodedFrameList& frames = build.index->frames;
  std::vector<std::int64_t> pts;
  pts.reserve(frames.size());
  index::DecodedFrameRecord record;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames.read(i, record);
    pts.push_back(record.pts);
  }
  return pts;
}

bool reconcile_legacy_timestamps(std::vector<std::int64_t>& pts, std::int64_t missing, std::int64_t duration,
                                 bool fill_missing_last) {
  const std::size_t n = pts.size();
  if (n < 4 || duration <= 0 || duration > kLargestAcceptedDuration) return false;
  // Edits go to a copy, so a refusal at any later step leaves the caller's list as it was.
  std::vector<std::int64_t> repaired = pts;
  if (fill_missing_last) {
    if (repaired[n - 1] != missing) return false;
    // No earlier entry may be missing, or the step check below would subtract the marker as if it
    // were a time.
    if (std::find(repaired.begin(), repaired.end() - 1, missing) != repaired.end() - 1) return false;
    for (std::size_t i = 1; i + 1 < n; ++i) {
      if (static_cast<__int128>(repaired[i]) - repaired[i - 1] != duration) return false;
    }
    if (repaired[n - 2] > kLargest - duration) return false;
    repaired[n - 1] = repaired[n - 2] + duration;
  } else {
    const std::int64_t a = repaired[n - 1];
    const std::int64_t b = repaired[n - 2];
    const std::int64_t c = repaired[n - 3];
    const std::int64_t d = repaired[n - 4];
    if (a == missing || b == missing || c == missing || d == missing) return false;
    // Bounds both sums of the next line, the larger being c + 2 * duration.
    if (c > kLargest - 2 * duration) return false;
    // With duration 40, an ending of 100, 180, 140 has c = 100, b = 180, a = 140 and becomes 100,
    // 140, 180.
    if (a != c + duration || b != a + duration) return false;
    repaired[n - 2] = a;
    repaired[n - 1] = b;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (repaired[i] == missing || (i > 0 && repaired[i] <= repaired[i - 1])) return false;
  }
  pts = std::move(repaired);
  return true;
}

std::optional<std::int64_t> timestamp_step(std::int64_t from, std::int64_t to) {
  const __int128 step = static_cast<__int128>(to) - from;
  if (!fits_64(step)) return std::nullopt;
  return static_cast<std::int64_t>(step);
}

std::optional<std::vector<std::int64_t>> packed_decode_timestamps(std::span<const std::int64_t> pts,
                                                                  std::int64_t first_pts, std::int64_t duration) {
  if (duration <= 0) return std::nullopt;
  __int128 start = first_pts;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // For pts 0, 120, 40, 80 and duration 40 the candidates are 0, 80, -40, -40; starting at -40
    // gives dts -40, 0, 40, 80.
    start = std::min(start, static_cast<__int128>(pts[i]) - static_cast<__int128>(i) * duration);
  }
  std::vector<std::int64_t> dts;
  dts.reserve(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const __int128 value = start + static_cast<__int128>(i) * duration;
    if (!fits_64(value)) return std::nullopt;
    dts.push_back(static_cast<std::int64_t>(value));
  }
  return dts;
}

std::optional<std::vector<std::int64_t>> bounded_decode_timestamps(std::span<const std::int64_t> dts,
                                                                   std::span<const std::int64_t> pts,
                                                                   std::int64_t missing) {
  if (dts.size() != pts.size()) return std::nullopt;
  std::vector<std::int64_t> out(dts.begin(), dts.end());
  __int128 ceiling = std::numeric_limits<std::int64_t>::max();
  // Runs backwards because lowering one entry can force down those before it: dts 0, 50, 80 with
  // pts 90, 100, 40 become 0, 39, 40.
  for (std::size_t i = out.size(); i-- > 0;) {
    if (out[i] == missing) continue;
    const __int128 value = std::min({static_cast<__int128>(out[i]), static_cast<__int128>(pts[i]), ceiling});
    // Relies on the marker lying below every real timestamp, as the smallest 64-bit value does.
    if (value <= missing) return std::nullopt;
    out[i] = static_cast<std::int64_t>(value);
    ceiling = value - 1;
  }
  return out;
}

}  // namespace veltrane::media::staging
