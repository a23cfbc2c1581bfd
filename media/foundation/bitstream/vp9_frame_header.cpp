/*
 * Reads a VP9 frame's leading header bits just far enough to judge whether decoding can begin
 * there. Fields are consumed strictly in bitstream order, so skipping one by the wrong width
 * shifts all that follow. The packet check judges the parsed result and answers no when parsing
 * fails.
 */
#include "media/foundation/bitstream/vp9_frame_header.h"

#include "media/foundation/bitstream/bit_reader.h"

namespace veltrane::media::bitstream {
namespace {

constexpr std::uint32_t kFrameMarker = 2;
constexpr std::uint32_t kSyncCode = 0x498342;
constexpr std::uint32_t kRgbColorSpace = 7;

// Skips color_config; false when its reserved bit is set.
bool skip_color_config(BitReader& reader, unsigned profile) {
  if (profile >= 2) reader.skip(1);  // ten_or_twelve_bit
  const bool rgb = reader.bits(3) == kRgbColorSpace;
  if (!rgb) reader.skip(1);  // color_range
  if (profile == 1 || profile == 3) {
    // RGB carries no subsampling bits, but the reserved bit after them is still present.
    if (!rgb) reader.skip(2);  // subsampling_x, subsampling_y
    return reader.bits(1) == 0;
  }
  return true;
}

}  // namespace

std::optional<Vp9FrameStart> parse_vp9_frame_start(std::span<const std::uint8_t> frame) {
  BitReader reader(frame);
  if (reader.bits(2) != kFrameMarker) return std::nullopt;
  const unsigned low = reader.bits(1);
  // The low bit comes first: bits 0 then 1 give profile 2, not 1.
  const unsigned profile = (reader.bits(1) << 1) | low;
  if (profile == 3 && reader.bits(1) != 0) return std::nullopt;
  Vp9FrameStart start;
  start.show_existing_frame = reader.flag();
  if (start.show_existing_frame) {
    reader.skip(3);
    return reader.failed() ? std::nullopt : std::optional(start);
  }
  start.key_frame = reader.bits(1) == 0;
  const bool show_frame = reader.flag();
  const bool error_resilient = reader.flag();
  if (start.key_frame) {
    // A key frame's header has no refresh field, so the mask is filled in here.
    start.refresh_frame_flags = 0xFF;
    if (reader.bits(24) != kSyncCode) return std::nullopt;
  } else {
    // The bit is coded only for hidden frames; reading it for a shown one would misalign the rest.
    start.intra_only = show_frame ? false : reader.flag();
    if (!error_resilient) reader.skip(2);  // reset_frame_context
    if (start.intra_only) {
      if (reader.bits(24) != kSyncCode) return std::nullopt;
      // Profile 0 intra-only frames are 8-bit 4:2:0 without a color_config.
      if (profile > 0 && !skip_color_config(reader, profile)) return std::nullopt;
    }
    start.refresh_frame_flags = static_cast<std::uint8_t>(reader.bits(8));
  }
  if (reader.failed()) return std::nullopt;
  return start;
}

bool vp9_packet_starts_decoding(std::span<const std::uint8_t> packet) {
  const auto start = parse_vp9_frame_start(packet);
  // A mask of 0x7F fails, since slot 7 would keep an earlier picture.
  return start && (start->key_frame || (start->intra_only && start->refresh_frame_flags == 0xFF));
}

}  // namespace veltrane::media::bitstream
