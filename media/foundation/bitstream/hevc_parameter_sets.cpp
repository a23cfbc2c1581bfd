/*
 * Reduces an HEVC configuration to the parameter sets in force and reads the SPS fields that an
 * hvcC header repeats. The input is first cut into units, by array for an hvcC record or by start
 * code for Annex-B; each parameter set then gets a key from its type, layer and id, and a map
 * under that key keeps the last one seen. Key building and field reading share sps_id, which
 * leaves the reader just behind the SPS id so that parsing can go on from there. Reads past the
 * end are not tested one by one, so results count only after bits.failed() was checked.
 */
#include "media/foundation/bitstream/hevc_parameter_sets.h"

#include <algorithm>
#include <map>

#include "media/foundation/bitstream/bit_reader.h"
#include "media/foundation/bitstream/nal_units.h"

namespace veltrane::media::bitstream {

namespace {

constexpr unsigned hevc_vps = 32;
constexpr unsigned hevc_sps = 33;
constexpr unsigned hevc_pps = 34;

// Parameter-set ids are small: their codes have at most 15 leading zero bits.
constexpr unsigned id_code_zeros = 15;

// The id of an SPS; the caller checks the reader for a read past the end.
std::optional<std::uint32_t> sps_id(BitReader& bits) {
  bits.skip(4);  // sps_video_parameter_set_id
  const unsigned sub_layers = bits.bits(3);  // sps_max_sub_layers_minus1
  // The temporal nesting flag, 88 bits of general profile data and the 8-bit general level.
  bits.skip(1 + 88 + 8);
  // The flag pairs of all sub-layers come before the first sub-layer's data, so they are kept
  // until the skip below.
  std::vector<std::pair<bool, bool>> present(sub_layers);
  for (auto& [profile, level] : present) {
    const std::uint32_t flags = bits.bits(2);
    profile = (flags & 2U) != 0;
    level = (flags & 1U) != 0;
  }
  // With at least one sub-layer the flags are padded to eight pairs: 2 sub-layers use 4 bits, and
  // 12 more are skipped to reach 16.
  if (sub_layers > 0) bits.skip(2 * (8 - sub_layers));
  for (const auto& [profile, level] : present) bits.skip((profile ? 88 : 0) + (level ? 8 : 0));
  const std::uint32_t id = bits.ue(id_code_zeros);
  if (id > 15) return std::nullopt;
  return id;
}

// Needs at least 23 bytes, since the array count at byte 22 is read unchecked. From there pos
// never passes the end, so the subtractions cannot wrap. One array with one 4-byte unit makes a
// record of 23 + 3 + 2 + 4 = 32 bytes.
std::optional<NalUnitBytesList> hvcc_units(std::span<const std::uint8_t> record) {
  const unsigned arrays = record[22];
  if (arrays == 0) return std::nullopt;
  NalUnitBytesList units;
  std::size_t pos = 23;
  for (unsigned a = 0; a < arrays; ++a) {
    if (record.size() - pos < 3) return std::nullopt;
    // The mask drops the array_completeness bit and the reserved bit.
    const unsigned array_type = record[pos] & 0x3F;
    const unsigned count = (unsigned{record[pos + 1]} << 8) | record[pos + 2];
    pos += 3;
    for (unsigned i = 0; i < count; ++i) {
      if (record.size() - pos < 2) return std::nullopt;
      const std::size_t length = (std::size_t{record[pos]} << 8) | record[pos + 1];
      pos += 2;
      // A unit shorter than its 2-byte header is refused before nal_type reads it.
      if (length < 2 || length > record.size() - pos) return std::nullopt;
      const auto unit = record.subspan(pos, length);
      if (hevc_transport_detail::nal_type(unit) != array_type) return std::nullopt;
      // The units are handed on behind start codes.
      if (nal_scan::annexb_unwritable(unit)) return std::nullopt;
      units.emplace_back(unit.begin(), unit.end());
      pos += length;
    }
  }
  // Bytes left over behind the last array refuse the record.
  if (pos != record.size()) return std::nullopt;
  return units;
}

std::optional<NalUnitBytesList> annexb_parameter_units(std::span<const std::uint8_t> data) {
  // Stricter than the walker, which accepts extra leading zeros: 00 00 00 00 01 is refused here
  // because no start code begins at byte 0.
  if (data.size() < 3 || nal_scan::start_code_at(data, 0) == 0) return std::nullopt;
  NalUnitBytesList units;
  const bool clean = nal_scan::walk_annexb(data, [&](std::span<const std::uint8_t> unit) {
    if (unit.size() < 2) return false;
    units.emplace_back(unit.begin(), unit.end());
    return true;
  });
  if (!clean) return std::nullopt;
  return units;
}

void append_with_start_code(std::vector<std::uint8_t>& out, const NalUnitBytes& unit) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::optional<HevcSpsRecordFields> hevc_sps_record_fields(std::span<const std::uint8_t> unit) {
  if (unit.size() < 3 || hevc_transport_detail::nal_type(unit) != hevc_sps) return std::nullopt;
  // Bit positions hold only once the emulation-prevention bytes are gone.
  const auto rbsp = nal_scan::remove_emulation_prevention(unit.subspan(2), false);
  if (rbsp.size() < 13) return std::nullopt;
  HevcSpsRecordFields fields;
  // The VPS id, sub-layer count and nesting flag fill exactly one byte (4 + 3 + 1 bits), so the
  // next 12 bytes can be copied without shifting.
  std::copy(rbsp.begin() + 1, rbsp.begin() + 13, fields.profile_tier_level.begin());
  fields.max_sub_layers = ((rbsp[0] >> 1) & 7U) + 1;
  fields.temporal_id_nesting = (rbsp[0] & 1U) != 0;
  BitReader bits(rbsp);
  // Called on a fresh reader to move it behind the SPS id, where chroma_format_idc starts.
  if (!sps_id(bits)) return std::nullopt;
  fields.chroma_format_idc = bits.ue();
  if (fields.chroma_format_idc > 3) return std::nullopt;
  // The separate-plane bit is coded only for chroma format 3; the short circuit keeps other
  // formats from consuming a bit of the width.
  const bool separate_planes = fields.chroma_format_idc == 3 && bits.flag();
  std::uint64_t width = bits.ue();   // pic_width_in_luma_samples
  std::uint64_t height = bits.ue();  // pic_height_in_luma_samples
  if (bits.flag()) {                 // conformance_window_flag: offsets in chroma samples
    const unsigned chroma = separate_planes ? 0 : fields.chroma_format_idc;
    const std::uint64_t unit_x = chroma == 1 || chroma == 2 ? 2 : 1;
    const std::uint64_t unit_y = chroma == 1 ? 2 : 1;
    const std::uint64_t left = bits.ue(), right = bits.ue(), top = bits.ue(), bottom = bits.ue();
    // Comparing first keeps the unsigned subtraction from wrapping. For 4:2:0, height 1088 with a
    // bottom offset of 4 gives 1088 - 4 * 2 = 1080.
    width = (left + right) * unit_x < width ? width - (left + right) * unit_x : 0;
    height = (top + bottom) * unit_y < height ? height - (top + bottom) * unit_y : 0;
  }
  // One side above 65535 leaves both at 0, yet the other fields are still returned.
  if (width <= 0xFFFF && height <= 0xFFFF) {
    fields.width = static_cast<std::uint32_t>(width);
    fields.height = static_cast<std::uint32_t>(height);
  }
  fields.bit_depth_luma_minus8 = bits.ue();
  fields.bit_depth_chroma_minus8 = bits.ue();
  // Bit depths must fit the 3-bit fields of an hvcC header.
  if (bits.failed() || fields.bit_depth_luma_minus8 > 7 || fields.bit_depth_chroma_minus8 > 7) return std::nullopt;
  return fields;
}

namespace hevc_parameter_detail {

std::optional<std::uint32_t> parameter_id(std::span<const std::uint8_t> unit) {
  // Refuses a set forbidden_zero_bit and a nuh_temporal_id_plus1 of 0.
  if (unit.size() < 3 || (unit[0] & 0x80) != 0 || (unit[1] & 0x07) == 0) return std::nullopt;
  const unsigned type = (unit[0] >> 1) & 0x3F;
  const unsigned layer = ((unit[0] & 1U) << 5) | (unit[1] >> 3);
  const auto rbsp = nal_scan::remove_emulation_prevention(unit.subspan(2), false);
  BitReader bits(rbsp);
  std::optional<std::uint32_t> id;
  switch (type) {
    case hevc_vps:
      id = bits.bits(4);
      break;
    case hevc_sps:
      id = sps_id(bits);
      break;
    case hevc_pps:
      if (const std::uint32_t pps = bits.ue(id_code_zeros); pps <= 63) id = pps;
      break;
    default:
      break;
  }
  if (!id || bits.failed()) return std::nullopt;
  // Layer and id each stay below 64, so the parts cannot overlap. An SPS starting 42 01 with id 0
  // has type 33 and layer 0, which gives 33 << 12 = 135168.
  return (type << 12) | (layer << 6) | *id;
}

}  // namespace hevc_parameter_detail

std::optional<HevcParameterSets> hevc_effective_parameter_sets(std::span<const std::uint8_t> data) {
  // Annex-B data begins with a zero byte, so a first byte of 1 tells the two forms apart.
  const bool hvcc = data.size() >= 23 && data[0] == 1;
  const auto units = hvcc ? hvcc_units(data) : annexb_parameter_units(data);
  if (!units || units->empty()) return std::nullopt;

  HevcParameterSets result;
  std::map<std::uint32_t, NalUnitBytes> in_force;
  NalUnitBytesList others;
  for (const auto& unit : *units) {
    if (!hevc_transport_detail::is_parameter_set(unit)) {
      others.push_back(unit);
      continue;
    }
    const auto key = hevc_parameter_detail::parameter_id(unit);
    // One unreadable parameter set refuses the whole configuration.
    if (!key) return std::nullopt;
    const auto [held, added] = in_force.try_emplace(*key, unit);
    if (!added) {
      // An identical repeat is not counted. Units A, B, A under one key count 2 and leave A in
      // force.
      if (held->second != unit) ++result.replaced;
      held->second = unit;
    }
  }
  if (in_force.empty()) return std::nullopt;
  // The type is the key's top part, so VPS come out before SPS and SPS before the PPS that refer
  // to them.
  for (const auto& [key, unit] : in_force) append_with_start_code(result.annexb, unit);
  for (const auto& unit : others) {
    if (hevc_transport_detail::nal_type(unit) >= 35) append_with_start_code(result.annexb, unit);
  }
  return result;
}

}  // namespace veltrane::media::bitstream
