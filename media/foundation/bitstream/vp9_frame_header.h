#pragma once
// The first fields of a VP9 frame's uncompressed header: enough to tell whether
// decoding can begin at a packet without any earlier picture.

#include <cstdint>
#include <optional>
#include <span>

namespace veltrane::media::bitstream {

struct Vp9FrameStart {
  bool show_existing_frame = false;  // shows a picture decoded earlier; carries no picture itself
  bool key_frame = false;
  bool intra_only = false;
  std::uint8_t refresh_frame_flags = 0;  // reference slots the frame replaces (all 8 for a key frame)
};

// The header of the frame at the start of `frame`; nothing when the bytes are
// not a VP9 frame header (wrong marker or sync code, too short).
std::optional<Vp9FrameStart> parse_vp9_frame_start(std::span<const std::uint8_t> frame);

// Decoding can begin at this packet: its first frame (a superframe's frames
// start at its first byte) is a key frame, or an intra-only frame that
// replaces every reference slot, so no later frame can reach behind it.
bool vp9_packet_starts_decoding(std::span<const std::uint8_t> packet);

}  // namespace veltrane::media::bitstream
