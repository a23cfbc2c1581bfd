/*
 * Decides whether packet timestamps can stand for display order, tests timelines against a
 * constant frame rate, and cuts frame ranges out of stored timelines. The packet check sorts its
 * input, measures the cadence, then compares each packet's sorted place with its place in read
 * order. Both grid tests rescale the frame number from the start each time, so rounding errors do
 * not add up. Both range queries end in one function that validates the whole timeline before it
 * copies.
 */
#include "media/index/frame_pts_range.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include "core/json_reader.h"
#include "media/index/av1_packet_proof.h"
#include "media/index/frame_pts_payload.h"
#include "media/index/navigation_record.h"

namespace veltrane::media::index {
namespace {

bool uniform_cadence(const std::vector<PacketPresentationTimestamp>& sorted) {
  // Needs at least one packet, since front() is read unchecked; the caller returns on an empty
  // list first.
  const std::int64_t duration = sorted.front().duration;
  if (duration <= 0) return false;
  for (std::size_t p = 0; p < sorted.size(); ++p) {
    if (sorted[p].duration != duration) return false;
    if (p > 0 && static_cast<__int128>(sorted[p].pts) - sorted[p - 1].pts != duration) return false;
  }
  return true;
}

__int128 magnitude(__int128 value) { return value < 0 ? -value : value; }

// AVRational holds ints, so larger terms would be cut by the casts. Zero is refused too, which
// makes the default Rational64 fail the grid test and leaves exact uniformity as the one way to
// pass.
bool fits_int(std::int64_t value) { return value > 0 && value <= std::numeric_limits<int>::max(); }

// Every timestamp within one tick of start + i frame periods (each rescaled to
// the nearest tick) and every duration within one tick of one period.
bool grid_cadence(const std::vector<PacketPresentationTimestamp>& sorted, Rational64 frame_rate,
                  Rational64 time_base) {
  if (!fits_int(frame_rate.num) || !fits_int(frame_rate.den) || !fits_int(time_base.num) ||
      !fits_int(time_base.den))
    return false;
  const AVRational period{static_cast<int>(frame_rate.den), static_cast<int>(frame_rate.num)};
  const AVRational base{static_cast<int>(time_base.num), static_cast<int>(time_base.den)};
  const std::int64_t frame_duration = av_rescale_q(1, period, base);
  // A time base too coarse for the rate rounds the period to nothing: 30 fps in ticks of 1/10 s
  // gives 0.33, so 0.
  if (frame_duration < 1) return false;
  const std::int64_t start = sorted.front().pts;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (magnitude(static_cast<__int128>(sorted[i].duration) - frame_duration) > 1) return false;
    // At 30000/1001 fps in milliseconds, frames 1, 2 and 3 land on 33, 67 and 100: the steps
    // alternate between 33 and 34, which the exact test refuses and this one accepts.
    const std::int64_t offset = av_rescale_q(static_cast<std::int64_t>(i), period, base);
    // Positive terms cannot give a negative offset; it marks a rescale whose result did not fit in
    // 64 bits.
    if (offset < 0) return false;
    if (magnitude(static_cast<__int128>(sorted[i].pts) - start - offset) > 1) return false;
  }
  return true;
}

}  // namespace

std::string verify_packet_presentation_order(std::vector<PacketPresentationTimestamp>& packets,
                                             std::int64_t reorder_depth, Rational64 frame_rate,
                                             Rational64 time_base) {
  // Sorts the caller's list in place, so its order is changed even when the check then refuses it.
  // Equal timestamps end up side by side, where comparing neighbours finds them.
  std::stable_sort(packets.begin(), packets.end(),
                   [](const auto& a, const auto& b) { return a.pts < b.pts; });
  if (packets.empty()) return {};
  const bool uniform = uniform_cadence(packets) || grid_cadence(packets, frame_rate, time_base);
  const auto depth = static_cast<std::uint64_t>(std::max<std::int64_t>(reorder_depth, 0));
  for (std::uint64_t p = 0; p < packets.size(); ++p) {
    if (p > 0 && packets[p - 1].pts == packets[p].pts) return "video presentation timestamps are missing or duplicated";
    // Read order with pts 0, 3, 1, 2 sorts to read places 0, 2, 3, 1. Places 1 and 2 are each read
    // one late, which a depth of 1 covers; place 3 is read two early, which passes only on a
    // uniform cadence. Comparing before subtracting keeps the unsigned difference from wrapping.
    const std::uint64_t d = packets[p].decode_index;
    // Read later than shown: the decoder's declared delay must cover it.
    if (d > p && d - p > depth) return "video presentation timestamps exceed the declared reorder depth";
    // Read earlier than shown by more than the delay: only a uniform cadence
    // lets the packet timestamps alone place such a frame.
    if (d < p && p - d > depth && !uniform) return std::string(irregular_presentation_timing);
  }
  return {};
}

bool frame_pts_on_constant_grid(std::span<const std::int64_t> pts, std::int64_t start_time, Rational64 frame_rate,
                                Rational64 time_base, std::int64_t last_duration) {
  if (!fits_int(frame_rate.num) || !fits_int(frame_rate.den) || !fits_int(time_base.num) || !fits_int(time_base.den)) {
    return false;
  }
  if (pts.empty() || pts.front() != start_time || last_duration <= 0) return false;
  const AVRational period{static_cast<int>(frame_rate.den), static_cast<int>(frame_rate.num)};
  const AVRational base{static_cast<int>(time_base.num), static_cast<int>(time_base.den)};
  const std::int64_t frame_duration = av_rescale_q(1, period, base);
  if (frame_duration < 1) return false;
  // The last frame has no following timestamp to show its length, so its duration is tested
  // separately.
  if (magnitude(static_cast<__int128>(last_duration) - frame_duration) > 1) return false;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const std::int64_t offset = av_rescale_q(static_cast<std::int64_t>(i), period, base);
    if (offset < 0) return false;
    const __int128 expected = static_cast<__int128>(start_time) + offset;
    if (expected > std::numeric_limits<std::int64_t>::max()) return false;
    // The tolerance is measured from the start, not from the previous frame, so drift is caught:
    // at 25 fps in milliseconds, 0, 41, 82 fails at i = 2, where 80 is expected.
    if (magnitude(static_cast<__int128>(pts[i]) - expected) > 1) return false;
  }
  return true;
}

std::optional<IndexedFramePtsRange> frame_pts_range(std::span<const std::int64_t> pts, std::uint64_t first,
                                                    std::uint64_t end) {
  // An empty range is refused as well. Of 10 frames, [8, 10) is accepted and [8, 11) is not. A bad
  // timestamp outside the range also refuses the query.
  if (first >= end || end > pts.size() || !valid_timeline(pts)) return std::nullopt;
  IndexedFramePtsRange range;
  range.first_frame = first;
  range.frame_count = pts.size();
  range.pts.assign(pts.begin() + static_cast<std::ptrdiff_t>(first), pts.begin() + static_cast<std::ptrdiff_t>(end));
  return range;
}

std::optional<IndexedFramePtsRange> frame_pts_range_from_index(std::string_view index, std::uint64_t first,
                                                               std::uint64_t end, bool navigation) {
  if (first >= end) return std::nullopt;
  if (navigation) {
    const auto record = read_navigation_record(index);
    if (!record || !navigation_revision_current(*record)) return std::nullopt;
    return frame_pts_range(record->frame_pts, first, end);
  }
  const auto payload = read_frame_pts_payload(index);
  if (!payload) return std::nullopt;
  return frame_pts_range(payload->pts, first, end);
}

bool packet_proof_usable(const std::optional<std::int64_t>& proof) {
  return !proof || (*proof == 1 && av1_packet_proof_available());
}

// Looks at the proof member alone and skips the others by name, so a true result does not mean
// that the text reads as a payload. A proof that is not an integer makes the read fail.
bool packet_proof_cache_compatible(std::string_view payload) {
  core::JsonReader reader(payload);
  std::optional<std::int64_t> proof;
  bool repeated = false;
  const bool read = reader.object([&](std::string_view name) {
    if (name != "av1_packet_proof") return reader.skip_value();
    // Noted before the new value is stored, since afterwards a first and a second occurrence would
    // look alike.
    repeated |= proof.has_value();
    proof = reader.integer();
    return proof.has_value();
  });
  return read && reader.finished() && !repeated && packet_proof_usable(proof);
}

}  // namespace veltrane::media::index
