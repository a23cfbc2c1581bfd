#pragma once
// The display-order timeline of a video stream whose stored timestamps cannot
// be trusted as they are: the timestamps of the decoded frame index, the two
// defects that are explained completely and repaired (a packed MPEG-4 stream's
// missing last timestamp, an H.264 stream's reversed last pair), and the frame
// arithmetic on numbers taken from the file, done in 128 bits so that a
// hostile file can only be refused, never overflow.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/index/video_frame_index.h"

namespace veltrane::media::staging {

// The pts of every record of a complete decoded index, in display order.
// Throws "complete decoded index unavailable" for a build that failed or a
// sample index.
std::vector<std::int64_t> decoded_pts(const index::DecodedIndexBuild& build);

// Repairs `pts` in place when its only defect is a missing last entry
// (`fill_missing_last`) or a reversed last pair (otherwise), with every other
// step exactly `duration`; true when repaired (it then rises strictly). On
// false `pts` is unchanged.
bool reconcile_legacy_timestamps(std::vector<std::int64_t>& pts, std::int64_t missing, std::int64_t duration,
                                 bool fill_missing_last);

// The largest frame duration the timeline arithmetic accepts: 2^62 - 2.
inline constexpr std::int64_t kLargestFrameDuration = (std::int64_t{1} << 62) - 2;

// `to` - `from`, or empty when the difference does not fit 64 bits.
std::optional<std::int64_t> timestamp_step(std::int64_t from, std::int64_t to);

// Decode timestamps for packets that each carry one picture, in decode order,
// rising by exactly `duration` from the latest start that keeps every one at or
// below its packet's pts and at or below `first_pts`: m + i * duration with m
// the smaller of `first_pts` and every (pts[i] - i * duration). Empty when a
// value leaves 64 bits or `duration` is not positive.
std::optional<std::vector<std::int64_t>> packed_decode_timestamps(std::span<const std::int64_t> pts,
                                                                  std::int64_t first_pts, std::int64_t duration);

// The decode timestamps read for packets in decode order, bounded by their
// packets' verified pts: an entry at most its pts and below the next entry
// stays; otherwise it takes the largest value that is (a repaired pts can fall
// below the dts read for its packet, which a PES header with only a PTS sets
// equal to the pts it held). `missing` entries stay missing and bound nothing.
// Empty when an entry would have to reach `missing` or below.
std::optional<std::vector<std::int64_t>> bounded_decode_timestamps(std::span<const std::int64_t> dts,
                                                                   std::span<const std::int64_t> pts,
                                                                   std::int64_t missing);

}  // namespace veltrane::media::staging
