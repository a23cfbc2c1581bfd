#pragma once
// HEVC parameter sets: their identities, the sets in force at the end of a
// configuration, and a walk over the VPS, SPS and PPS units of a packet.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::bitstream {

// The HEVC parameter sets in force at the end of a configuration.
struct HevcParameterSets {
  // Every VPS, SPS and PPS in force behind 00 00 00 01, by ascending parameter key,
  // then every other non-VCL unit of the input (type 35 and above) in input order.
  std::vector<std::uint8_t> annexb;
  // How often a parameter set was followed by a different unit with the same key.
  std::uint64_t replaced = 0;
};

// The SPS fields an hvcC record repeats in its header.
struct HevcSpsRecordFields {
  // general_profile_space to general_level_idc, as coded (12 bytes).
  std::array<std::uint8_t, 12> profile_tier_level{};
  unsigned max_sub_layers = 1;  // sps_max_sub_layers_minus1 + 1
  bool temporal_id_nesting = false;
  unsigned chroma_format_idc = 0;
  unsigned bit_depth_luma_minus8 = 0;
  unsigned bit_depth_chroma_minus8 = 0;
  // The picture size in luma samples, the conformance window applied; 0 when
  // the window leaves none or it exceeds 65535.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads those fields of one SPS unit (2-byte header included); empty for
// another unit type or a truncated SPS.
std::optional<HevcSpsRecordFields> hevc_sps_record_fields(std::span<const std::uint8_t> unit);

namespace hevc_parameter_detail {

// Identity of a VPS, SPS or PPS unit (2-byte header included): nal_unit_type << 12
// | nuh_layer_id << 6 | parameter-set id. Empty for other units or unreadable ids.
std::optional<std::uint32_t> parameter_id(std::span<const std::uint8_t> unit);

}  // namespace hevc_parameter_detail

// Reads an hvcC record (at least 23 bytes, first byte 1) or Annex-B data in
// order, later parameter sets replacing earlier ones with the same key. Empty
// when the data is malformed or holds no parameter set.
std::optional<HevcParameterSets> hevc_effective_parameter_sets(std::span<const std::uint8_t> data);

namespace hevc_transport_detail {

inline unsigned nal_type(std::span<const std::uint8_t> unit) { return (unit[0] >> 1) & 0x3F; }

inline bool is_parameter_set(std::span<const std::uint8_t> unit) {
  const unsigned type = nal_type(unit);
  return type >= 32 && type <= 34;
}

// Walks the NAL units of a packet, Annex-B (length_size 0) or with big-endian
// length fields of length_size bytes (1 to 4), and hands every VPS, SPS and PPS
// to `visitor`. Every unit must hold at least its 2-byte header. True when the
// whole packet is well framed.
template <typename Visitor>
bool visit_units(std::span<const std::uint8_t> data, std::uint64_t length_size, Visitor&& visitor) {
  if (data.empty()) return false;
  return nal_scan::walk_units(data, length_size, [&](std::span<const std::uint8_t> unit) {
    if (unit.size() < 2) return false;
    if (is_parameter_set(unit)) visitor(unit);
    return true;
  });
}

}  // namespace hevc_transport_detail

}  // namespace veltrane::media::bitstream
