/*
 * Cuts a compact navigation report out of the JSON text of a decoded frame index, and converts
 * between frame numbers and microseconds over a list of presentation times. The report is built by
 * key searches rather than a full parse, so it relies on the key frames standing before the
 * frames. The two conversions share no state: each takes the list and its time base from the
 * caller and works in long double.
 */
#include "worker/frame_times.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json_text.h"
#include "worker/request_readers.h"

namespace veltrane::worker {

namespace {

// g++ on x86-64 gives long double the 64-bit significand of the x87 format.
static_assert(std::numeric_limits<long double>::digits >= 64);

constexpr std::string_view pts_key = "\"pts\":";

// Collects the numbers that directly follow the key. A value that does not parse as an int64, such
// as null, is left out, so positions in the result can run behind the frame numbers.
std::vector<std::int64_t> integer_pts(std::string_view index, std::size_t from) {
  std::vector<std::int64_t> values;
  std::size_t position = from;
  while ((position = index.find(pts_key, position)) != std::string_view::npos) {
    position += pts_key.size();
    std::int64_t value = 0;
    const std::from_chars_result result = std::from_chars(index.data() + position, index.data() + index.size(), value);
    if (result.ec == std::errc()) values.push_back(value);
  }
  return values;
}

// Adds as unsigned and casts back, so an overflow wraps modulo 2^64 where a signed sum would be
// undefined behaviour.
std::int64_t wrapping_sum(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_product(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// The nearest int64, saturating where the value lies beyond the type.
std::int64_t saturated(long double value) {
  if (value >= 9223372036854775807.0L) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0L) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::string navigation_report(std::string_view index) {
  if (index.find("\"error\"") != std::string_view::npos) return std::string(index);
  constexpr std::string_view keyframes_key = "\"keyframes\":[";
  const std::size_t keyframes = index.find(keyframes_key);
  // The first bracket after the key closes the list, which holds while its entries contain no
  // arrays. A miss at any step carries npos down to the single test below.
  const std::size_t keyframes_end =
      keyframes == std::string_view::npos ? std::string_view::npos : index.find(']', keyframes);
  const std::size_t frames =
      keyframes_end == std::string_view::npos ? std::string_view::npos : index.find("\"frames\":[", keyframes_end);
  if (frames == std::string_view::npos) return "{\"schema\":\"worker-navigation-v1\",\"error\":\"invalid frame index\"}";

  std::string report = "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"";
  core::append_json_escaped(report, json_string(index, "source_uuid"));
  report += "\",\"time_base_num\":";
  core::append_json_integer(report, json_int(index, "time_base_num", 1));
  report += ",\"time_base_den\":";
  core::append_json_integer(report, json_int(index, "time_base_den", 1));
  report += ",\"frame_count\":";
  core::append_json_integer(report, json_int(index, "frame_count", 0));
  report += ",\"keyframes\":[";
  const std::size_t keyframes_body = keyframes + keyframes_key.size();
  report += index.substr(keyframes_body, keyframes_end - keyframes_body);
  report += "],\"frame_pts\":[";
  const std::vector<std::int64_t> pts = integer_pts(index, frames);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i > 0) report += ',';
    core::append_json_integer(report, pts[i]);
  }
  report += "]}";
  return report;
}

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
    // For times 0, 100, 200 and frame 4 the step is 100 and the frame lies 4 + 1 - 3 = 2 steps
    // past the last, giving 2 * 100 + 200 - 0 = 400. A lone frame steps by 1 tick.
    std::int64_t step = count > 1 ? wrapping_sum(last, -frame_pts[count - 2]) : 1;
    if (step <= 0) step = 1;
    delta = wrapping_sum(wrapping_sum(wrapping_product(static_cast<std::int64_t>(frame + 1 - count), step), last),
                         -first);
  }
  const long double value = static_cast<long double>(time_base_num) * (static_cast<long double>(delta) * 1000000.0L) /
                            static_cast<long double>(time_base_den);
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0L) return std::numeric_limits<std::uint64_t>::max();
  // The cast drops the fraction: 3003 ticks at 1/90000 are 33366.67 and give 33366. The rounding
  // in frame_at_microseconds makes up for it, as 33366 converts back to 3002.94 ticks and rounds
  // to 3003.
  return static_cast<std::uint64_t>(value);
}

std::uint64_t frame_at_microseconds(const std::vector<std::int64_t>& frame_pts, std::int64_t time_base_num,
                                    std::int64_t time_base_den, std::uint64_t microseconds) {
  if (frame_pts.empty() || time_base_num < 1 || time_base_den < 1) return 0;
  const long double ticks = std::round(static_cast<long double>(microseconds) * static_cast<long double>(time_base_den) /
                                       (static_cast<long double>(time_base_num) * 1000000.0L));
  const std::int64_t first = frame_pts.front();
  // The step is never negative, as the microseconds are unsigned, so the sum below can overflow
  // only when first is positive.
  const std::int64_t step = saturated(ticks);
  // A target beyond the int64 range lies after every frame.
  const std::int64_t target = first > 0 && step > std::numeric_limits<std::int64_t>::max() - first
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : first + step;
  // The binary search needs the times in ascending order; among equal times it returns the
  // earliest frame.
  return static_cast<std::uint64_t>(std::lower_bound(frame_pts.begin(), frame_pts.end(), target) - frame_pts.begin());
}

}  // namespace veltrane::worker
