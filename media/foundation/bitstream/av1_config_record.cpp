/*
 * Checks that an AV1 configuration record (av1C) agrees with the sequence header stored inside it,
 * and reports the still-picture flag when it does. The fixed four bytes are decoded first, then
 * the OBUs after them are walked; the first must be the sequence header, whose fields are compared
 * with the decoded ones. Every mismatch or short read throws a private exception that the public
 * function turns into an empty result, so callers learn that the record was refused but not why.
 */
#include "media/foundation/bitstream/av1_config_record.h"

#include "media/foundation/bitstream/bit_reader.h"

namespace veltrane::media::bitstream {

namespace {

// Any disagreement ends the check.
struct Refused {};

void require(bool condition) {
  if (!condition) throw Refused{};
}

// Given to the bit reader as its failure handler, so a read failure inside the sequence header
// ends the check like a mismatch does.
[[noreturn]] void refuse_bits(BitReadFailure) { throw Refused{}; }

std::uint32_t u8(std::span<const std::uint8_t> bytes, std::size_t offset) {
  require(offset < bytes.size());
  return bytes[offset];
}

// Holds the fields of record bytes 1 and 2 under their sequence header names, ready for
// comparison.
struct Av1Record {
  std::uint32_t seq_profile = 0;
  std::uint32_t seq_level_idx_0 = 0;
  std::uint32_t seq_tier_0 = 0;
  std::uint32_t high_bitdepth = 0;
  std::uint32_t twelve_bit = 0;
  std::uint32_t mono_chrome = 0;
  std::uint32_t subsampling_x = 0;
  std::uint32_t subsampling_y = 0;
  std::uint32_t chroma_sample_position = 0;
};

// Checks a sequence header OBU payload against the record; its still_picture flag.
bool check_sequence_header(std::span<const std::uint8_t> obu, const Av1Record& record) {
  BitReader r(obu, 0, refuse_bits);
  const std::uint32_t seq_profile = r.bits(3);
  require(seq_profile <= 2 && seq_profile == record.seq_profile);
  const bool still_picture = r.flag();
  const bool reduced_still_picture_header = r.flag();
  // The reduced header form is valid only for still pictures.
  require(!reduced_still_picture_header || still_picture);
  std::uint32_t seq_level_idx = 0;
  std::uint32_t seq_tier = 0;
  if (reduced_still_picture_header) {
    seq_level_idx = r.bits(5);
  } else {
    require(!r.flag());  // timing_info_present_flag
    const bool initial_display_delay_present = r.flag();
    require(r.bits(5) == 0);   // operating_points_cnt_minus_1
    require(r.bits(12) == 0);  // operating_point_idc[0]
    seq_level_idx = r.bits(5);
    // The tier bit is coded only for level indexes above 7; below that the tier stays 0 and the
    // record must say 0 as well.
    if (seq_level_idx > 7) seq_tier = r.bits(1);
    if (initial_display_delay_present && r.flag()) r.bits(4);
  }
  require(seq_level_idx <= 23 && seq_level_idx == record.seq_level_idx_0);
  require(seq_tier == record.seq_tier_0);

  // The size fields are read for their width alone: a coded 10 means that the next value takes 11
  // bits. The sizes are discarded, since the record has nothing to compare them with, but skipping
  // them keeps the reader aligned.
  const std::uint32_t width_bits = r.bits(4) + 1;
  const std::uint32_t height_bits = r.bits(4) + 1;
  r.bits(width_bits);
  r.bits(height_bits);
  const bool frame_id_numbers_present = reduced_still_picture_header ? false : r.flag();
  if (frame_id_numbers_present) {
    r.bits(4);
    r.bits(3);
  }
  r.bits(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reduced_still_picture_header) {
    r.bits(4);  // interintra, masked compound, warped motion, dual filter
    const bool enable_order_hint = r.flag();
    if (enable_order_hint) r.bits(2);  // jnt_comp, ref_frame_mvs
    // 2 means that the choice is left to each frame. A set flag keeps it and the integer motion
    // vector flag follows; a clear flag followed by a 0 bit gives 0, and no such flag is coded.
    std::uint32_t force_screen_content_tools = 2;
    if (!r.flag()) force_screen_content_tools = r.bits(1);
    if (force_screen_content_tools > 0 && !r.flag()) r.bits(1);  // seq_choose_integer_mv, seq_force_integer_mv
    if (enable_order_hint) r.bits(3);
  }
  r.bits(3);  // enable_superres, enable_cdef, enable_restoration

  // color_config
  const std::uint32_t high_bitdepth = r.bits(1);
  std::uint32_t twelve_bit = 0;
  if (seq_profile == 2 && high_bitdepth) twelve_bit = r.bits(1);
  // Profile 1 has no monochrome bit, so reading one would shift all that follows.
  const std::uint32_t mono_chrome = seq_profile == 1 ? 0 : r.bits(1);
  // 2 is "unspecified", the value that applies when no colour description is coded; it also keeps
  // the sRGB branch below from matching.
  std::uint32_t color_primaries = 2, transfer_characteristics = 2, matrix_coefficients = 2;
  if (r.flag()) {
    color_primaries = r.bits(8);
    transfer_characteristics = r.bits(8);
    matrix_coefficients = r.bits(8);
  }
  std::uint32_t subsampling_x = 1, subsampling_y = 1, chroma_sample_position = 0;
  if (mono_chrome) {
    r.bits(1);  // color_range
  } else if (color_primaries == 1 && transfer_characteristics == 13 && matrix_coefficients == 0) {
    // BT.709 primaries with the sRGB transfer and identity matrix imply 4:4:4, and no colour range
    // bit is coded.
    subsampling_x = 0;
    subsampling_y = 0;
    r.bits(1);  // separate_uv_delta_q
  } else {
    r.bits(1);  // color_range
    if (seq_profile == 1) {
      subsampling_x = 0;
      subsampling_y = 0;
    } else if (seq_profile == 2) {
      // In profile 2 only 12-bit video codes its subsampling; at lower depths it is 4:2:2 by
      // definition. Profile 0 keeps the initial 4:2:0.
      if (twelve_bit) {
        subsampling_x = r.bits(1);
        subsampling_y = subsampling_x ? r.bits(1) : 0;
      } else {
        subsampling_x = 1;
        subsampling_y = 0;
      }
    }
    // A chroma position is coded only for 4:2:0; for other layouts it stays 0, which the record
    // must match.
    if (subsampling_x && subsampling_y) chroma_sample_position = r.bits(2);
    r.bits(1);  // separate_uv_delta_q
  }
  require(high_bitdepth == record.high_bitdepth && twelve_bit == record.twelve_bit &&
          mono_chrome == record.mono_chrome && subsampling_x == record.subsampling_x &&
          subsampling_y == record.subsampling_y && chroma_sample_position == record.chroma_sample_position);
  require(chroma_sample_position != 3);
  r.bits(1);  // film_grain_params_present
  // The payload must end with a one bit and then zeros only, which also shows that the fields
  // above were read at the right positions.
  require(r.flag());  // trailing one bit
  while (r.remaining() > 0) require(!r.flag());
  return still_picture;
}

// An av1C record whose configuration OBUs agree with it; the still_picture flag.
bool check_record(std::span<const std::uint8_t> record_bytes) {
  require(record_bytes.size() >= 6 && record_bytes.size() <= 65536);
  // The top bit is the marker and the low seven are the version, so this accepts version 1 alone.
  require(u8(record_bytes, 0) == 0x81);
  const std::uint32_t byte3 = u8(record_bytes, 3);
  // The top three bits are reserved as zero. Bit 0x10 announces a presentation delay in the low
  // four bits, which must be zero without it: 0x00 and 0x13 pass, 0x03 does not.
  require(byte3 <= 0x1F && (byte3 == 0 || (byte3 & 0x10) != 0));
  Av1Record record;
  const std::uint32_t byte1 = u8(record_bytes, 1);
  // A byte2 of 0x0C, for example, decodes to tier 0, 8-bit colour with both subsampling flags set,
  // and chroma position 0.
  const std::uint32_t byte2 = u8(record_bytes, 2);
  record.seq_profile = byte1 >> 5;
  record.seq_level_idx_0 = byte1 & 0x1F;
  record.seq_tier_0 = byte2 >> 7;
  record.high_bitdepth = (byte2 >> 6) & 1;
  record.twelve_bit = (byte2 >> 5) & 1;
  record.mono_chrome = (byte2 >> 4) & 1;
  record.subsampling_x = (byte2 >> 3) & 1;
  record.subsampling_y = (byte2 >> 2) & 1;
  record.chroma_sample_position = byte2 & 3;

  std::size_t offset = 4;
  bool first = true;
  bool still_picture = false;
  while (offset < record_bytes.size()) {
    const std::uint32_t header = u8(record_bytes, offset++);
    // The forbidden and reserved bits must be clear and the size flag set, because the walk finds
    // the next OBU by this one's size.
    require((header & 0x80) == 0 && (header & 0x01) == 0 && (header & 0x02) != 0);
    const std::uint32_t type = (header >> 3) & 0x0F;
    // An extension byte is accepted only as 0, meaning temporal and spatial layer 0.
    if (header & 0x04) require(u8(record_bytes, offset++) == 0);
    std::uint64_t size = 0;
    for (unsigned i = 0;; ++i) {
      require(i < 8);
      const std::uint32_t byte = u8(record_bytes, offset++);
      // LEB128, low seven bits first: 0x85 0x01 gives 5 + 128 = 133. The limit of eight bytes
      // keeps the shift at 49 or less.
      size |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    // The offset cannot exceed the record size here, since each byte read was bounds-checked, so
    // the subtraction does not wrap.
    require(size <= record_bytes.size() - offset);
    const std::span<const std::uint8_t> obu = record_bytes.subspan(offset, size);
    offset += size;
    if (first) {
      require(type == 1);
      still_picture = check_sequence_header(obu, record);
      first = false;
    } else {
      // After the sequence header only non-empty metadata (5) and padding (15) may follow; a
      // second sequence header is refused.
      require((type == 5 && size > 0) || type == 15);
    }
  }
  require(!first);
  return still_picture;
}

}  // namespace

std::optional<Av1ConfigRecord> read_av1_config_record(std::span<const std::uint8_t> record) {
  try {
    return Av1ConfigRecord{check_record(record)};
  } catch (const Refused&) {
    return std::nullopt;
  }
}

}  // namespace veltrane::media::bitstream
