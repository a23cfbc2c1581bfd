#pragma once
// Raises the reorder depth an H.264 SPS declares, so that a decoder holds back
// enough pictures for a stream whose frame order was changed.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::media::bitstream {

// One SPS NAL unit (header byte included) with the VUI's max_num_reorder_frames
// raised to `depth` (0 to 16), every other bit kept; the unchanged unit when it
// already declares at least that depth. Empty when the SPS has no VUI bitstream
// restriction, is malformed, or the depth exceeds max_dec_frame_buffering.
std::optional<std::vector<std::uint8_t>> h264_reorder_sps(std::span<const std::uint8_t> unit,
                                                          std::uint32_t depth);

// Every SPS of an avcC record (when `configuration` is set and the first byte is
// 1), a 4-byte length-prefixed sample or an Annex-B buffer rewritten with
// h264_reorder_sps, everything else kept. Depth 0 returns the data unexamined.
// Empty when any SPS cannot be rewritten or the data cannot be split.
std::optional<std::vector<std::uint8_t>> h264_reorder_data(std::span<const std::uint8_t> data,
                                                           std::uint32_t depth, bool configuration);

}  // namespace veltrane::media::bitstream
