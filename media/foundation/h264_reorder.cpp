/*
 * Raises the reorder depth an H.264 SPS declares to at least the wanted one. h264_reorder_sps
 * unpacks one unit into single bits, parses up to max_num_reorder_frames, checks what follows,
 * swaps that one code and packs the bits again. h264_reorder_data finds the SPS units in a
 * configuration record, in length-prefixed data or in Annex B data, and passes each through it. An
 * SPS that cannot be parsed or changed gives none for the whole input, so a caller never receives
 * a partly changed buffer.
 */
#include "media/foundation/h264_reorder.h"

#include <stdexcept>

#include "media/foundation/h264_config.h"
#include "media/foundation/nal_scan.h"
#include "media/foundation/nal_units.h"

namespace veltrane::media {

// `unit` includes its header byte. The result is the unit as given when it already declares
// `depth` or more, a rewritten one when it declares less, and none when the field is absent or
// cannot take `depth`.
std::optional<std::vector<std::uint8_t>> h264_reorder_sps(std::span<const std::uint8_t> unit,
                                                          std::uint32_t depth) {
  // The RBSP one bit per element, so that a code can be swapped for one of
  // another length without shifting bytes by hand.
  struct Bits {
    std::vector<std::uint8_t> bits;
    std::uint64_t position = 0;

    std::uint32_t get(std::uint32_t count) {
      // `position` never passes the end, so the subtraction cannot wrap around.
      if (count > 32 || count > bits.size() - position) throw std::runtime_error("truncated SPS");
      std::uint32_t value = 0;
      for (std::uint32_t i = 0; i < count; ++i) value = (value << 1) | bits[position++];
      return value;
    }
    // Exp-Golomb: n zeros, a one, then n more bits. 00101 has two zeros, so the value is (4 - 1) +
    // 1 = 4. The limit of 30 zeros keeps the shift and the sum inside 32 bits.
    std::uint32_t ue() {
      std::uint32_t zeros = 0;
      while (get(1) == 0) {
        if (++zeros > 30) throw std::runtime_error("SPS overflow");
      }
      return ((std::uint32_t{1} << zeros) - 1) + get(zeros);
    }
    // Codes alternate in sign: 1, 2, 3, 4 stand for 1, -1, 2, -2.
    std::int32_t se() {
      const std::uint32_t k = ue();
      return (k & 1U) != 0 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }
    // The values are not used; they are read because their lengths vary and the fields behind them
    // can be found no other way.
    void hrd() {
      const std::uint32_t cpb_cnt_minus1 = ue();
      if (cpb_cnt_minus1 > 31) throw std::runtime_error("invalid HRD");
      get(8);  // bit_rate_scale, cpb_size_scale
      for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
        ue();    // bit_rate_value_minus1
        ue();    // cpb_size_value_minus1
        get(1);  // cbr_flag
      }
      get(20);  // four delay and offset lengths of 5 bits each
    }
  };

  if (unit.empty() || (unit[0] & 0x1F) != 7 || depth > 16) return std::nullopt;
  Bits reader;
  // The header byte is left out here and put back when the output is packed. Parsing has to run
  // without the 0x03 escape bytes, which would shift every field after them.
  const auto rbsp = nal_detail::remove_emulation_prevention(unit.subspan(1), true);
  reader.bits.reserve(rbsp.size() * 8);
  for (const std::uint8_t byte : rbsp) {
    for (int shift = 7; shift >= 0; --shift) reader.bits.push_back((byte >> shift) & 1U);
  }

  std::uint64_t reorder_begin = 0;
  std::uint64_t reorder_end = 0;
  std::uint32_t max_num_reorder_frames = 0;
  try {
    Bits& b = reader;
    const std::uint32_t profile_idc = b.get(8);
    b.get(16);  // constraint flags, level_idc
    if (b.ue() > 31) return std::nullopt;
    if (nal_detail::h264_has_chroma_fields(profile_idc)) {
      const std::uint32_t chroma_format_idc = b.ue();
      if (chroma_format_idc > 3) return std::nullopt;
      if (chroma_format_idc == 3) b.get(1);  // separate_colour_plane_flag
      b.ue();                                 // bit_depth_luma_minus8
      b.ue();                                 // bit_depth_chroma_minus8
      b.get(1);                               // qpprime_y_zero_transform_bypass_flag
      if (b.get(1) != 0) {                    // seq_scaling_matrix_present_flag
        // 4:4:4 has six 8x8 lists instead of two, so 12 lists in place of 8.
        const unsigned lists = chroma_format_idc == 3 ? 12 : 8;
        for (unsigned i = 0; i < lists; ++i) {
          if (b.get(1) == 0) continue;
          std::int64_t last = 8;
          std::int64_t next = 8;
          // A `next` of 0 ends the list's deltas early: the rest of the list repeats the last
          // value and has no bits.
          for (unsigned j = 0; j < (i < 6 ? 16U : 64U) && next != 0; ++j) {
            // The second modulo keeps the result in 0 to 255 for large negative deltas: 8 - 300 +
            // 256 is -36, which becomes 220. 64-bit arithmetic leaves room for any value se
            // returns.
            next = ((last + b.se() + 256) % 256 + 256) % 256;
            if (next != 0) last = next;
          }
        }
      }
    }
    if (b.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
    const std::uint32_t poc_type = b.ue();
    if (poc_type == 0) {
      if (b.ue() > 12) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
      b.get(1);  // delta_pic_order_always_zero_flag
      b.se();    // offset_for_non_ref_pic
      b.se();    // offset_for_top_to_bottom_field
      const std::uint32_t cycle = b.ue();
      if (cycle > 255) return std::nullopt;
      for (std::uint32_t i = 0; i < cycle; ++i) b.se();  // offset_for_ref_frame
    } else if (poc_type != 2) {
      return std::nullopt;
    }
    b.ue();    // max_num_ref_frames
    b.get(1);  // gaps_in_frame_num_value_allowed_flag
    b.ue();    // pic_width_in_mbs_minus1
    b.ue();    // pic_height_in_map_units_minus1
    if (b.get(1) == 0) b.get(1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    b.get(1);                     // direct_8x8_inference_flag
    if (b.get(1) != 0) {          // frame_cropping_flag
      for (int i = 0; i < 4; ++i) b.ue();
    }
    if (b.get(1) == 0) return std::nullopt;  // no VUI: never extended

    if (b.get(1) != 0) {                      // aspect_ratio_info_present_flag
      // Only the value 255 is followed by an explicit width and height.
      if (b.get(8) == 255) b.get(32);         // sar_width, sar_height
    }
    if (b.get(1) != 0) b.get(1);              // overscan_info_present / appropriate
    if (b.get(1) != 0) {                      // video_signal_type_present_flag
      b.get(4);                               // video_format, video_full_range_flag
      if (b.get(1) != 0) b.get(24);           // colour description
    }
    if (b.get(1) != 0) {                      // chroma_loc_info_present_flag
      b.ue();
      b.ue();
    }
    if (b.get(1) != 0) {                      // timing_info_present_flag
      b.get(32);
      b.get(32);
      b.get(1);
    }
    const bool nal_hrd = b.get(1) != 0;
    if (nal_hrd) b.hrd();
    const bool vcl_hrd = b.get(1) != 0;
    if (vcl_hrd) b.hrd();
    if (nal_hrd || vcl_hrd) b.get(1);         // low_delay_hrd_flag
    b.get(1);                                 // pic_struct_present_flag
    // Without this block there is no reorder field to replace, and none is inserted.
    if (b.get(1) == 0) return std::nullopt;   // bitstream_restriction_flag
    b.get(1);                                 // motion_vectors_over_pic_boundaries_flag
    for (int i = 0; i < 4; ++i) b.ue();       // denominators and mv lengths
    // The two positions enclose the bits of this one code, which the rewrite below cuts out.
    reorder_begin = b.position;
    max_num_reorder_frames = b.ue();
    reorder_end = b.position;
    const std::uint32_t max_dec_frame_buffering = b.ue();
    // The reorder depth may not exceed the picture buffer the SPS declares. That buffer size is
    // left as it is, so a `depth` above it is refused rather than written as a contradiction.
    if (max_num_reorder_frames > max_dec_frame_buffering || max_dec_frame_buffering > 16 ||
        depth > max_dec_frame_buffering) {
      return std::nullopt;
    }
    // One stop bit and then only zeros must remain. Anything else means the fields were not laid
    // out as parsed, and a swap could hit the wrong bits.
    if (b.get(1) != 1) return std::nullopt;  // rbsp_stop_one_bit
    while (b.position < b.bits.size()) {
      if (b.get(1) != 0) return std::nullopt;
    }
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }

  // The input bytes go back untouched, with their own escape bytes. A `depth` of 0 ends here too,
  // once the SPS has parsed.
  if (max_num_reorder_frames >= depth) return std::vector<std::uint8_t>(unit.begin(), unit.end());

  // Old padding goes first, down to the stop bit, because the new code can have another length and
  // the byte boundary moves.
  std::vector<std::uint8_t>& bits = reader.bits;
  while (!bits.empty() && bits.back() == 0) bits.pop_back();
  std::vector<std::uint8_t> code;
  // The code holds `depth` + 1 in binary behind one zero fewer than its digits. Depth 4 gives 5,
  // binary 101, width 2, so 00101.
  const std::uint32_t value = depth + 1;
  unsigned width = 0;
  while ((value >> (width + 1)) != 0) ++width;
  code.assign(width, 0);
  for (int i = static_cast<int>(width); i >= 0; --i) code.push_back((value >> i) & 1U);
  // Replacing the code 1 (depth 0) by 00101 moves all later bits by four places, which is harmless
  // as nothing before the stop bit needs byte alignment.
  bits.erase(bits.begin() + static_cast<std::ptrdiff_t>(reorder_begin),
             bits.begin() + static_cast<std::ptrdiff_t>(reorder_end));
  bits.insert(bits.begin() + static_cast<std::ptrdiff_t>(reorder_begin), code.begin(), code.end());
  while (bits.size() % 8 != 0) bits.push_back(0);

  std::vector<std::uint8_t> out{unit[0]};
  std::size_t zero_run = 0;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t k = 0; k < 8; ++k) byte = static_cast<std::uint8_t>((byte << 1) | bits[i + k]);
    // After two zero bytes, a byte of 0 to 3 needs 0x03 before it, or it could look like a start
    // code: 00 00 01 becomes 00 00 03 01. The last byte holds the stop bit and is not zero, so no
    // closing escape is needed.
    if (zero_run == 2 && byte <= 0x03) {
      out.push_back(0x03);
      zero_run = 0;
    }
    out.push_back(byte);
    zero_run = byte == 0 ? zero_run + 1 : 0;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> h264_reorder_data(std::span<const std::uint8_t> data,
                                                           std::uint32_t depth, bool configuration) {
  // No depth is asked for, so the data is copied without parsing, even when it is empty.
  if (depth == 0) return std::vector<std::uint8_t>(data.begin(), data.end());
  if (data.empty()) return std::nullopt;

  // Version 1 marks a configuration record. Without the caller's flag, a first byte of 1 could
  // just as well belong to a length prefix.
  if (configuration && data[0] == 1) {
    if (!h264_config_units(data)) return std::nullopt;
    // The record is known to be well formed from here on.
    std::vector<std::uint8_t> out(data.begin(), data.begin() + 6);
    const unsigned sps_count = data[5] & 0x1F;
    // `pos` walks the source record, while `out` grows on its own, since a rewritten SPS may be
    // longer than the one it replaces.
    std::size_t pos = 6;
    for (unsigned i = 0; i < sps_count; ++i) {
      const std::size_t length = (std::size_t{data[pos]} << 8) | data[pos + 1];
      const auto sps = h264_reorder_sps(data.subspan(pos + 2, length), depth);
      // The record stores each length in 16 bits.
      if (!sps || sps->size() > 0xFFFF) return std::nullopt;
      nal_detail::append_big_endian(out, sps->size(), 2);
      out.insert(out.end(), sps->begin(), sps->end());
      pos += 2 + length;
    }
    // The picture parameter sets and whatever follows them are copied as they are.
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    return out;
  }

  bool length_prefixed = true;
  // Four-byte lengths are tried first, Annex B only if they do not fit. The outcome is remembered
  // so that the output gets the same kind of framing.
  auto units = length_prefixed_units(data, 4);
  if (!units) {
    length_prefixed = false;
    units = annexb_units(data);
    if (!units) return std::nullopt;
  }
  bool changed = false;
  for (auto& unit : *units) {
    if ((unit[0] & 0x1F) != 7) continue;
    auto sps = h264_reorder_sps(unit, depth);
    if (!sps) return std::nullopt;
    if (*sps != unit) {
      unit = std::move(*sps);
      changed = true;
    }
  }
  // Returning the source keeps its exact start codes; a rebuilt Annex B buffer has four-byte start
  // codes throughout.
  if (!changed) return std::vector<std::uint8_t>(data.begin(), data.end());
  std::vector<std::uint8_t> out;
  for (const auto& unit : *units) {
    if (length_prefixed) {
      if (unit.size() > 0xFFFFFFFFU) return std::nullopt;
      nal_detail::append_big_endian(out, unit.size(), 4);
    } else {
      out.insert(out.end(), {0, 0, 0, 1});
    }
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace veltrane::media
