/*
 * Lists the NAL units of H.264 extradata and answers questions about such units: whether the
 * parameter sets can be read, whether two configurations match, and whether a list of units holds
 * a usable recovery point. h264_config_units takes an avcC record or an Annex B stream and gives a
 * plain list of units in both cases, on which the two configuration checks build. Units are told
 * apart by the low five bits of their first byte. Nothing is kept between calls.
 */
#include "media/foundation/bitstream/h264_config.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "media/foundation/bitstream/bit_reader.h"
#include "media/foundation/bitstream/h264_fields.h"
#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::bitstream {

namespace {

// Reads `count` entries of a 16-bit length and a non-empty unit at `pos`.
bool read_config_entries(std::span<const std::uint8_t> record, std::size_t& pos, unsigned count,
                         NalUnitBytesList& units) {
  // pos stays within the record, so the subtractions cannot wrap; a unit may end exactly at the
  // record's end.
  for (unsigned i = 0; i < count; ++i) {
    if (record.size() - pos < 2) return false;
    const std::size_t length = (std::size_t{record[pos]} << 8) | record[pos + 1];
    pos += 2;
    if (length == 0 || length > record.size() - pos) return false;
    units.emplace_back(record.begin() + pos, record.begin() + pos + length);
    pos += length;
  }
  return true;
}

bool is_i_slice_at_start(std::span<const std::uint8_t> unit) {
  const auto rbsp = nal_scan::remove_emulation_prevention(unit.subspan(1), true);
  BitReader reader(rbsp);
  const std::uint32_t first_mb = reader.ue();
  const std::uint32_t slice_type = reader.ue();
  return !reader.failed() && first_mb == 0 && (slice_type == 2 || slice_type == 7);
}

enum class SeiScan { none, recovery_zero, malformed };

// Walks the SEI messages of one unit looking for recovery_frame_cnt 0.
SeiScan scan_sei(std::span<const std::uint8_t> unit) {
  const auto rbsp = nal_scan::remove_emulation_prevention(unit.subspan(1), true);
  bool found = false;
  std::size_t pos = 0;
  // Sums a run of 0xFF bytes and the byte that ends it: FF 05 gives 255 + 5 = 260. False when no
  // ending byte is left.
  const auto read_value = [&](std::uint64_t& value) {
    value = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) {
      value += 255;
      ++pos;
    }
    if (pos >= rbsp.size()) return false;
    value += rbsp[pos++];
    return true;
  };
  while (pos < rbsp.size() && rbsp[pos] != 0x80) {
    std::uint64_t type = 0;
    std::uint64_t size = 0;
    if (!read_value(type) || !read_value(size)) return SeiScan::malformed;
    // Also makes sure that the first payload byte read below exists.
    if (size == 0 || size > rbsp.size() - pos) return SeiScan::malformed;
    const std::uint8_t first = rbsp[pos];
    // recovery_frame_cnt coded as the single bit 1 (value 0); changing_slice_group_idc
    // 3 (bits 4 and 3) would leave the slice groups undecodable.
    if (type == 6 && (first & 0x80) != 0 && (first & 0x18) != 0x18) found = true;
    // Goes on after a match, so a damaged later message still makes the unit malformed.
    pos += size;
  }
  return found ? SeiScan::recovery_zero : SeiScan::none;
}

}  // namespace

// An avcC record begins with its version, 1; other data is taken as Annex B, whose start codes
// begin with 0. In an avcC the SPS, PPS and optional SPS extension lists follow one another, and
// the last must end exactly where the data does.
std::optional<NalUnitBytesList> h264_config_units(std::span<const std::uint8_t> extradata) {
  if (extradata.empty()) return std::nullopt;
  if (extradata[0] != 1) return annexb_units(extradata);
  if (extradata.size() < 7) return std::nullopt;
  NalUnitBytesList units;
  std::size_t pos = 6;
  const unsigned sps_count = extradata[5] & 0x1F;
  if (!read_config_entries(extradata, pos, sps_count, units)) return std::nullopt;
  if (pos >= extradata.size()) return std::nullopt;
  const unsigned pps_count = extradata[pos++];
  if (!read_config_entries(extradata, pos, pps_count, units)) return std::nullopt;
  // A record may end after the PPS list; if more follows, it must hold at least these four bytes.
  if (pos < extradata.size()) {
    if (extradata.size() - pos < 4) return std::nullopt;
    pos += 3;  // chroma_format and bit depths: not needed to list the units
    const unsigned extension_count = extradata[pos++];
    if (!read_config_entries(extradata, pos, extension_count, units)) return std::nullopt;
  }
  if (pos != extradata.size() || units.empty()) return std::nullopt;
  return units;
}

bool h264_avcc_fields_readable(std::span<const std::uint8_t> avcc) {
  // The low two bits are the length size minus 1, and 2 would mean three-byte lengths, which avcC
  // does not allow.
  if (avcc.size() < 7 || avcc[0] != 1 || (avcc[4] & 3) == 2) return false;
  const auto units = h264_config_units(avcc);
  if (!units) return false;
  // Gathers fields across units, so the cross-checks below wait until the whole list is read.
  H264Fields fields;
  for (const auto& unit : *units) {
    if (unit.empty()) continue;
    const unsigned type = unit[0] & 0x1F;
    if (type != 7 && type != 8) continue;
    try {
      fields.parameter(unit);
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  bool any_pps = false;
  for (const auto& sps : fields.sps) {
    if (sps.present && sps.separate_colour_plane) return false;
  }
  for (const auto& pps : fields.pps) {
    if (!pps.present) continue;
    // The range test comes first because sps_id indexes the array.
    if (pps.sps_id >= fields.sps.size() || !fields.sps[pps.sps_id].present) return false;
    any_pps = true;
  }
  // A PPS counted here has its SPS, so true also means that an SPS is present.
  return any_pps;
}

// Puts a four-byte big-endian length before each unit, so a 5-byte unit begins 00 00 00 05. A
// packet that does not split as Annex B is returned unchanged.
std::vector<std::uint8_t> h264_matroska_payload(std::span<const std::uint8_t> packet) {
  const auto units = annexb_units(packet);
  if (!units) return std::vector<std::uint8_t>(packet.begin(), packet.end());
  std::vector<std::uint8_t> out;
  for (const auto& unit : *units) {
    nal_scan::append_big_endian(out, unit.size() & 0xFFFFFFFFU, 4);  // low 32 bits of the size
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Compares only the units: an avcC and an Annex B form of the same parameter sets match, and order
// does not count. Unreadable data or a unit of another type gives false, even for identical
// inputs.
bool h264_config_equivalent(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  auto units_a = h264_config_units(a);
  auto units_b = h264_config_units(b);
  if (!units_a || !units_b) return false;
  const auto parameter_sets_only = [](const NalUnitBytesList& units) {
    return std::all_of(units.begin(), units.end(), [](const NalUnitBytes& unit) {
      if (unit.empty()) return false;
      const unsigned type = unit[0] & 0x1F;
      return type == 7 || type == 8 || type == 13;
    });
  };
  if (!parameter_sets_only(*units_a) || !parameter_sets_only(*units_b)) return false;
  // Any consistent order will do: the two lists are equal as sets of units.
  const auto by_size_then_bytes = [](const NalUnitBytes& x, const NalUnitBytes& y) {
    // Past this line the sizes are equal, so memcmp stays inside both units.
    if (x.size() != y.size()) return x.size() < y.size();
    return std::memcmp(x.data(), y.data(), x.size()) < 0;
  };
  std::sort(units_a->begin(), units_a->end(), by_size_then_bytes);
  std::sort(units_b->begin(), units_b->end(), by_size_then_bytes);
  return *units_a == *units_b;
}

// Needs a recovery point SEI with count 0 and a suitable first slice of type 1; later slices are
// not looked at. A malformed SEI or a unit with its forbidden bit set refuses the whole list,
// whatever was found before.
bool h264_zero_recovery_point(const NalUnitBytesList& units) {
  if (units.empty()) return false;
  bool first_slice_seen = false;
  bool slice_suitable = false;
  bool recovery_point_found = false;
  for (const auto& unit : units) {
    if (unit.empty() || (unit[0] & 0x80) != 0) return false;
    const unsigned type = unit[0] & 0x1F;
    if (type == 1 && !first_slice_seen) {
      first_slice_seen = true;
      slice_suitable = is_i_slice_at_start(unit);
    } else if (type == 6) {
      const SeiScan scan = scan_sei(unit);
      if (scan == SeiScan::malformed) return false;
      if (scan == SeiScan::recovery_zero) recovery_point_found = true;
    }
  }
  return recovery_point_found && slice_suitable;
}

}  // namespace veltrane::media::bitstream
