/*
 * Groups the NAL units of an HEVC byte stream into coded pictures and writes the result as JSON.
 * The memory and file forms both hand each unit with its first-slice flag to add_unit, so they
 * share one grouping rule. A flagged slice opens a new entry, and what follows is counted into the
 * last entry. That entry is the only grouping state, so units must arrive in stream order.
 */
#include "media/index/hevc_access_units.h"

#include <algorithm>

#include "core/json_text.h"

namespace veltrane::media::index {

namespace {

bool is_vcl(const NalUnit& unit) { return unit.type <= 31; }

// Leading pictures of a CRA picture (type 21) may refer to pictures before it, so a cut there can
// lose them. The reserved types 22 and 23 count as not closed either.
bool closes_random_access(std::uint32_t type) { return type >= 16 && type <= 20; }

bool bytes_at(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::span<const std::uint8_t> expected) {
  // The offset is compared first, because the unsigned subtraction would wrap for an offset past
  // the end.
  if (offset > bytes.size() || bytes.size() - offset < expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (bytes[offset + i] != expected[i]) return false;
  }
  return true;
}

// first_slice_segment_in_pic_flag: the top bit of the byte after the two-byte
// header, read from `head`, the unit's first bytes on (kNalHeadBytes, fewer
// where the data ends). A unit that itself begins with a start code (zero
// bytes directly after another start code) has its header after that code.
bool first_slice_flag(std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t short_code[] = {0, 0, 1};
  static constexpr std::uint8_t long_code[] = {0, 0, 0, 1};
  std::uint64_t at = 2;
  if (bytes_at(head, 0, short_code)) {
    at = 5;
  } else if (bytes_at(head, 0, long_code)) {
    at = 6;
  }
  // For the bytes 26 01 AF the flag byte is AF, whose top bit is set, so a picture opens. A
  // repeated start code of three or four bytes moves the position to 5 or 6. A unit too short to
  // hold the byte counts as not first.
  return at < head.size() && (head[at] & 0x80) != 0;
}

// Sets the three fields together so that the closed flag describes the stored type. A later
// random-access slice of the same picture overwrites an earlier one.
void note_random_access(HevcAccessUnit& unit, std::uint32_t type) {
  unit.random_access = true;
  unit.random_access_nal_type = type;
  unit.closed_random_access = closes_random_access(type);
}

// Counts one unit, in stream order, into the index; `first_slice` is its
// first-slice flag (of a slice: a new picture opens).
void add_unit(HevcAccessUnitIndex& index, const NalUnit& nal, bool first_slice) {
  const std::uint64_t end = nal.offset + nal.size;
  // The flag is computed for each unit whatever its type, and in a parameter set or metadata unit
  // that bit means something else; without the type test such a unit could open a picture.
  if (is_vcl(nal) && first_slice) {
    HevcAccessUnit& opened = index.access_units.emplace_back();
    opened.first_nal_offset = nal.offset;
    opened.last_nal_end = end;
    opened.nal_count = 1;
    opened.vcl_nal_type = nal.type;
    if (nal.random_access) note_random_access(opened, nal.type);
    return;
  }
  if (index.access_units.empty()) return;  // before the first picture
  HevcAccessUnit& current = index.access_units.back();
  ++current.nal_count;
  current.last_nal_end = end;
  // A first slice, a second slice and an RPU before the next first slice give one entry with
  // nal_count 3 and rpu_count 1, ending at the RPU's end.
  if (nal.dolby_vision_rpu) ++current.rpu_count;
  if (nal.random_access) note_random_access(current, nal.type);
}

}  // namespace

HevcAccessUnitIndex index_hevc_annex_b(std::span<const std::uint8_t> bytes, NalInventory& units) {
  inventory_annex_b_into(units, Codec::hevc, bytes);
  HevcAccessUnitIndex index;
  index.input_bytes = bytes.size();
  for (const NalUnit& nal : units.nal_units) {
    // Near the end of the data fewer than kNalHeadBytes may remain, and a subspan reaching past
    // the buffer is undefined behaviour.
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(kNalHeadBytes, bytes.size() - nal.offset));
    add_unit(index, nal, first_slice_flag(bytes.subspan(static_cast<std::size_t>(nal.offset), head)));
  }
  return index;
}

std::optional<HevcAccessUnitIndex> index_hevc_annex_b_file(const platform::ReadOnlyFile& file,
                                                           std::size_t piece_bytes) {
  HevcAccessUnitIndex index;
  const auto scanned = scan_annex_b_file(
      file, Codec::hevc,
      [&](const NalUnit& nal, std::span<const std::uint8_t> head) { add_unit(index, nal, first_slice_flag(head)); },
      piece_bytes);
  // Units are added while the scan runs, so a read error leaves a partly filled index, which is
  // dropped here.
  if (!scanned) return std::nullopt;
  index.input_bytes = *scanned;
  return index;
}

HevcAccessUnitIndex index_hevc_annex_b(std::span<const std::uint8_t> bytes) {
  NalInventory units;
  return index_hevc_annex_b(bytes, units);
}

// This text is the report the HEVC index cache stores, so a change to its names or order changes
// what is cached.
std::string HevcAccessUnitIndex::to_json() const {
  std::string out;
  // An estimate that spares a long stream repeated regrowth, not a limit.
  out.reserve(96 + access_units.size() * 220);
  out += "{\"schema\":\"hevc-access-unit-index-v2\",\"input_bytes\":";
  core::append_json_unsigned(out, input_bytes);
  out += ",\"access_units\":[";
  for (std::size_t i = 0; i < access_units.size(); ++i) {
    const HevcAccessUnit& unit = access_units[i];
    if (i != 0) out += ',';
    out += "{\"index\":";
    core::append_json_unsigned(out, i);
    out += ",\"first_nal_offset\":";
    core::append_json_unsigned(out, unit.first_nal_offset);
    out += ",\"last_nal_end\":";
    core::append_json_unsigned(out, unit.last_nal_end);
    out += ",\"nal_count\":";
    core::append_json_unsigned(out, unit.nal_count);
    out += ",\"random_access\":";
    core::append_json_bool(out, unit.random_access);
    out += ",\"rpu_count\":";
    core::append_json_unsigned(out, unit.rpu_count);
    out += ",\"random_access_nal_type\":";
    core::append_json_unsigned(out, unit.random_access_nal_type);
    out += ",\"closed_random_access\":";
    core::append_json_bool(out, unit.closed_random_access);
    out += ",\"vcl_nal_type\":";
    core::append_json_unsigned(out, unit.vcl_nal_type);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace veltrane::media::index
