#pragma once
// Checks that an AV1 temporal unit (low-overhead bitstream format) is well
// framed and shows one frame, remembering the stream's sequence header.

#include <cstdint>
#include <span>

namespace veltrane::media::bitstream {

// Per-stream memory of the AV1 temporal-unit checker (low-overhead bitstream
// format). One value belongs to one stream and one caller.
struct Av1TemporalUnitFraming {
  bool sequence_header_seen = false;
  // reduced_still_picture_header of the last accepted sequence header.
  bool reduced_still_picture_header = false;

  // True when the temporal unit is well framed and, when `frame_required`, shows
  // exactly one frame. With `frame_required` false only sequence headers,
  // metadata and padding pass (the configuration OBUs of an av1C record).
  bool inspect(std::span<const std::uint8_t> temporal_unit, bool frame_required);
};

}  // namespace veltrane::media::bitstream
