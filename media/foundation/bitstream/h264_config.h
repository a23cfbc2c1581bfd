#pragma once
// H.264 configurations: the units of avcC records and Annex-B extradata, their
// comparison, and the checks a stream start needs from them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/foundation/bitstream/nal_units.h"

namespace veltrane::media::bitstream {

// Parameter-set units of an H.264 configuration: the SPS, PPS and SPS-extension
// entries of an avcC record in record order, or the units of Annex-B extradata
// (any first byte other than 1). Empty for a malformed record or no unit.
std::optional<NalUnitBytesList> h264_config_units(std::span<const std::uint8_t> extradata);

// True for an avcC record (version 1, length size not 3) whose every SPS and PPS
// the field reader reads, without separate colour planes, with at least one PPS
// and every PPS naming an SPS of the record.
bool h264_avcc_fields_readable(std::span<const std::uint8_t> avcc);

// An Annex-B access unit re-framed with 4-byte big-endian lengths, every unit
// kept in order; a copy of the input when it is not clean Annex-B.
std::vector<std::uint8_t> h264_matroska_payload(std::span<const std::uint8_t> packet);

// True when both configurations hold the same SPS, PPS and SPS-extension units,
// whatever their framing (avcC or Annex-B) and order.
bool h264_config_equivalent(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// True when the access unit's first non-IDR slice is an I slice starting at
// macroblock 0 and an SEI carries a recovery point with recovery_frame_cnt 0.
bool h264_zero_recovery_point(const NalUnitBytesList& units);

}  // namespace veltrane::media::bitstream
