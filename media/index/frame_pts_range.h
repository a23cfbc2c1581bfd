#pragma once
// Reading and checking presentation-timestamp timelines: the reorder check of a
// packet timeline, the constant frame-rate grid, and range queries on the
// "video-frame-pts-index-v2" payload or a navigation text. All pure: callers
// load an index text once and query it as often as they like.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::media::index {

struct IndexedFramePtsRange {
  std::uint64_t first_frame = 0;
  std::vector<std::int64_t> pts;  // frames first_frame onwards, display order, strictly increasing
  std::uint64_t frame_count = 0;  // frames of the whole index
};

// One packet of the indexed stream, as read.
struct PacketPresentationTimestamp {
  std::int64_t pts = 0;
  std::uint64_t decode_index = 0;  // position among the stream's packets in read order
  std::int64_t duration = 0;
};

struct Rational64 {
  std::int64_t num = 0;
  std::int64_t den = 0;
};

// The refusal of verify_packet_presentation_order for a picture read early on
// an irregular cadence: the order is then the decoder's to tell.
inline constexpr std::string_view irregular_presentation_timing =
    "irregular presentation timing requires decoded frame mapping";

// Sorts `packets` by pts and checks that packet order can stand for display
// order with `reorder_depth` frames of decoder delay. Empty text when it can,
// else the error text of the pts index. The cadence counts as uniform when
// every duration and every step is the same, or, given the stream's
// `frame_rate` and `time_base`, when every timestamp lies within one tick of
// the constant-rate grid from the first and every duration within one tick of
// one frame period (a coarse time base makes the steps of 29.97 fps alternate).
std::string verify_packet_presentation_order(std::vector<PacketPresentationTimestamp>& packets,
                                             std::int64_t reorder_depth, Rational64 frame_rate = {},
                                             Rational64 time_base = {});

// True when the first timestamp is start_time and every timestamp lies within one tick of start_time + i frame
// periods (rescaled to `time_base`, rounded to nearest) and the last packet's
// duration is one frame period within one tick. `frame_rate` and `time_base`
// must have positive terms.
bool frame_pts_on_constant_grid(std::span<const std::int64_t> pts, std::int64_t start_time, Rational64 frame_rate,
                                Rational64 time_base, std::int64_t last_duration);

// Frames [first, end) of a whole timeline, which must be strictly increasing
// with no unset timestamp; empty otherwise or when the range does not lie inside it.
std::optional<IndexedFramePtsRange> frame_pts_range(std::span<const std::int64_t> pts, std::uint64_t first,
                                                    std::uint64_t end);

// Frames [first, end) of a pts payload, or with `navigation` of a
// "worker-navigation-v1" text (revision 5 or 6). The text is read once and
// the whole timeline validated on every call.
std::optional<IndexedFramePtsRange> frame_pts_range_from_index(std::string_view index, std::uint64_t first,
                                                               std::uint64_t end, bool navigation);

// Whether a payload may be reused in this process: one with an
// "av1_packet_proof" member needs it to be 1 and the proof function here too.
bool packet_proof_usable(const std::optional<std::int64_t>& proof);
bool packet_proof_cache_compatible(std::string_view payload);

}  // namespace veltrane::media::index
