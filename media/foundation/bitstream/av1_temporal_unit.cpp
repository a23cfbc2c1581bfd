/*
 * Walks one AV1 temporal unit OBU by OBU and turns it down at the first header, size or ordering
 * rule it breaks. Each step decodes the header byte, an optional extension byte and an optional
 * size, cuts out the payload and then judges it by type. Two flags local to the call track frames
 * within the unit, while the struct's two fields carry the sequence header's state from one call
 * to the next, so units must be passed in stream order.
 */
#include "media/foundation/bitstream/av1_temporal_unit.h"

#include <cstddef>

namespace veltrane::media::bitstream {

namespace {

enum : unsigned {
  obu_sequence_header = 1,
  obu_temporal_delimiter = 2,
  obu_frame_header = 3,
  obu_tile_group = 4,
  obu_metadata = 5,
  obu_frame = 6,
  obu_padding = 15,
};

// Types 0, 7 (redundant frame header), 8 (tile list) and 9..14 (reserved).
constexpr unsigned rejected_obu_types = 0x7F81;

}  // namespace

bool Av1TemporalUnitFraming::inspect(std::span<const std::uint8_t> temporal_unit,
                                     bool frame_required) {
  if (temporal_unit.empty()) return !frame_required;
  bool frame_seen = false;
  bool shown_frame_seen = false;
  std::size_t pos = 0;
  const std::size_t size = temporal_unit.size();
  while (pos < size) {
    const std::uint8_t header = temporal_unit[pos++];
    if ((header & 0x80) != 0 || (header & 0x01) != 0) return false;
    const unsigned type = (header >> 3) & 0x0F;
    if ((rejected_obu_types >> type) & 1U) return false;
    if ((header & 0x04) != 0) {
      // Only temporal and spatial layer 0 pass, with the reserved bits clear too.
      if (pos >= size || temporal_unit[pos] != 0x00) return false;
      ++pos;
    }
    // Without a size field the OBU takes the rest of the unit, so it is the last one.
    std::size_t payload_size = size - pos;
    if ((header & 0x02) != 0) {
      std::uint64_t value = 0;
      bool ended = false;
      for (unsigned i = 0; i < 8; ++i) {
        if (pos >= size) return false;
        const std::uint8_t byte = temporal_unit[pos++];
        // Seven bits a byte, lowest group first: 0xAC 0x02 gives 44 + 2 * 128 = 300.
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
          ended = true;
          break;
        }
      }
      if (!ended || value > size - pos) return false;
      payload_size = static_cast<std::size_t>(value);
    }
    const std::span<const std::uint8_t> payload = temporal_unit.subspan(pos, payload_size);
    pos += payload_size;

    switch (type) {
      case obu_sequence_header:
        if (payload.empty() || frame_seen) return false;
        sequence_header_seen = true;
        // The flag follows three profile bits and still_picture, so it is bit 3 of the first byte.
        reduced_still_picture_header = (payload[0] & 0x08) != 0;
        break;
      case obu_temporal_delimiter:
        if (!frame_required || frame_seen || !payload.empty()) return false;
        break;
      case obu_frame_header:
      case obu_frame: {
        // Hidden frames may come before the shown one, but no frame may follow it.
        if (!frame_required || !sequence_header_seen || payload.empty() || shown_frame_seen) {
          return false;
        }
        const std::uint8_t first = payload[0];
        // With this header the frame is shown by definition, and there are no show_existing_frame
        // or show_frame bits to read.
        if (reduced_still_picture_header) {
          if (type == obu_frame_header) return false;
          shown_frame_seen = true;
        } else if ((first & 0x80) != 0) {  // show_existing_frame
          if (type == obu_frame) return false;
          shown_frame_seen = true;
        } else {
          // A newly coded frame must be a whole frame OBU, as separate tile groups are refused
          // below.
          if (type == obu_frame_header) return false;
          if ((first & 0x10) != 0) shown_frame_seen = true;  // show_frame
        }
        frame_seen = true;
        break;
      }
      case obu_tile_group:
        return false;
      case obu_metadata:
        if (payload.empty()) return false;
        break;
      case obu_padding:
        break;
      default:
        return false;
    }
  }
  return !frame_required || shown_frame_seen;
}

}  // namespace veltrane::media::bitstream
