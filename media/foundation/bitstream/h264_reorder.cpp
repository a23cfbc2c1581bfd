/*
 * Rewrites H.264 SPS units so that their VUI declares a wanted number of reorder frames. A parser
 * walks the SPS bit by bit to learn where that one code lies and whether the new value is allowed;
 * the rewriter then copies the bits around it and puts the new code between them. The buffer-level
 * function finds the SPS units in a configuration record, a length-prefixed sample or an Annex-B
 * buffer, passes them on one at a time and frames the results again. One SPS that cannot be
 * rewritten refuses the whole buffer, so no partly changed output is returned.
 */
#include "media/foundation/bitstream/h264_reorder.h"

#include "media/foundation/bitstream/bit_reader.h"
#include "media/foundation/bitstream/bit_writer.h"
#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/nal_scan.h"
#include "media/foundation/bitstream/nal_units.h"

namespace veltrane::media::bitstream {

namespace {

// False for an impossible count of coded picture buffers.
bool skip_hrd_parameters(BitReader& b) {
  const std::uint32_t cpb_cnt_minus1 = b.ue();
  if (cpb_cnt_minus1 > 31) return false;
  b.bits(8);  // bit_rate_scale, cpb_size_scale
  // The count is coded minus one: 0 still reads one entry, and 31, the largest accepted, reads 32.
  for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    b.ue();    // bit_rate_value_minus1
    b.ue();    // cpb_size_value_minus1
    b.flag();  // cbr_flag
  }
  b.bits(20);  // four delay and offset lengths of 5 bits each
  return true;
}

// Where max_num_reorder_frames lies in an SPS's RBSP, in bits, and its value.
struct ReorderField {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t stop_bit_end = 0;  // just past rbsp_stop_one_bit
  std::uint32_t max_num_reorder_frames = 0;
};

// Values read after a failed read are 0, and every early return refuses, so
// the reader's state is checked once at the end.
std::optional<ReorderField> find_reorder_field(std::span<const std::uint8_t> rbsp, std::uint32_t depth) {
  BitReader b(rbsp);
  const std::uint32_t profile_idc = b.bits(8);
  b.bits(16);  // constraint flags, level_idc
  if (b.ue() > 31) return std::nullopt;
  if (nal_scan::h264_has_chroma_fields(profile_idc)) {
    const std::uint32_t chroma_format_idc = b.ue();
    if (chroma_format_idc > 3) return std::nullopt;
    if (chroma_format_idc == 3) b.flag();  // separate_colour_plane_flag
    b.ue();                                // bit_depth_luma_minus8
    b.ue();                                // bit_depth_chroma_minus8
    b.flag();                              // qpprime_y_zero_transform_bypass_flag
    if (b.flag()) {                        // seq_scaling_matrix_present_flag
      const unsigned lists = chroma_format_idc == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        if (!b.flag()) continue;
        std::int64_t last = 8;
        std::int64_t next = 8;
        for (unsigned j = 0; j < (i < 6 ? 16U : 64U) && next != 0; ++j) {
          // A running sum modulo 256, where the second modulus brings negative sums back into 0 to
          // 255: last 8 and delta -300 give -36, which becomes 220. A next of 0 ends the list
          // early, because the rest of it has no codes in the stream and reading on would lose the
          // bit position.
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
    b.flag();  // delta_pic_order_always_zero_flag
    b.se();    // offset_for_non_ref_pic
    b.se();    // offset_for_top_to_bottom_field
    const std::uint32_t cycle = b.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle; ++i) b.se();  // offset_for_ref_frame
  } else if (poc_type != 2) {
    return std::nullopt;
  }
  b.ue();    // max_num_ref_frames
  b.flag();  // gaps_in_frame_num_value_allowed_flag
  b.ue();    // pic_width_in_mbs_minus1
  b.ue();    // pic_height_in_map_units_minus1
  if (!b.flag()) b.flag();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  b.flag();                 // direct_8x8_inference_flag
  if (b.flag()) {           // frame_cropping_flag
    for (int i = 0; i < 4; ++i) b.ue();
  }
  if (!b.flag()) return std::nullopt;  // no VUI: never extended

  if (b.flag()) {                  // aspect_ratio_info_present_flag
    if (b.bits(8) == 255) b.bits(32);  // sar_width, sar_height
  }
  if (b.flag()) b.flag();          // overscan_info_present / appropriate
  if (b.flag()) {                  // video_signal_type_present_flag
    b.bits(4);                     // video_format, video_full_range_flag
    if (b.flag()) b.bits(24);      // colour description
  }
  if (b.flag()) {                  // chroma_loc_info_present_flag
    b.ue();
    b.ue();
  }
  if (b.flag()) {                  // timing_info_present_flag
    b.bits(32);
    b.bits(32);
    b.flag();
  }
  const bool nal_hrd = b.flag();
  if (nal_hrd && !skip_hrd_parameters(b)) return std::nullopt;
  const bool vcl_hrd = b.flag();
  if (vcl_hrd && !skip_hrd_parameters(b)) return std::nullopt;
  if (nal_hrd || vcl_hrd) b.flag();       // low_delay_hrd_flag
  b.flag();                               // pic_struct_present_flag
  if (!b.flag()) return std::nullopt;     // bitstream_restriction_flag
  b.flag();                               // motion_vectors_over_pic_boundaries_flag
  for (int i = 0; i < 4; ++i) b.ue();     // denominators and mv lengths
  ReorderField field;
  // The positions on both sides of the code let the rewriter cut it out whatever its length.
  field.begin = b.position();
  field.max_num_reorder_frames = b.ue();
  field.end = b.position();
  const std::uint32_t max_dec_frame_buffering = b.ue();
  // The declared buffer size is not raised, so the wanted depth must fit into it: depth 3 with
  // max_dec_frame_buffering 2 is refused. A reader that ran out of data is caught here too, before
  // its positions are used.
  if (b.failed() || field.max_num_reorder_frames > max_dec_frame_buffering || max_dec_frame_buffering > 16 ||
      depth > max_dec_frame_buffering) {
    return std::nullopt;
  }
  if (!b.flag()) return std::nullopt;  // rbsp_stop_one_bit
  field.stop_bit_end = b.position();
  // Only zeros may follow the stop bit. The rewriter drops them and pads afresh, so a set bit here
  // would be lost.
  while (b.remaining() > 0) {
    if (b.flag()) return std::nullopt;
  }
  if (b.failed()) return std::nullopt;
  return field;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> h264_reorder_sps(std::span<const std::uint8_t> unit,
                                                          std::uint32_t depth) {
  if (unit.empty() || (unit[0] & 0x1F) != 7 || depth > 16) return std::nullopt;
  const auto rbsp = nal_scan::remove_emulation_prevention(unit.subspan(1), true);
  const auto field = find_reorder_field(rbsp, depth);
  if (!field) return std::nullopt;
  // Returned byte for byte, which is how h264_reorder_data sees that this SPS did not change.
  if (field->max_num_reorder_frames >= depth) return std::vector<std::uint8_t>(unit.begin(), unit.end());

  // The same bits with the one code swapped for one of another length.
  BitReader source(rbsp);
  // Exp-Golomb codes vary in length: 0 is the single bit 1 and 2 is 011, so raising 0 to 2 moves
  // everything behind it by two bits. The source has to skip the old code before the second copy,
  // which takes max_dec_frame_buffering and the stop bit.
  BitWriter rewritten;
  rewritten.copy(source, field->begin);
  rewritten.ue(depth);
  source.skip(field->end - field->begin);
  rewritten.copy(source, field->stop_bit_end - field->end);
  rewritten.align_zero();

  std::vector<std::uint8_t> out{unit[0]};
  // The escapes were removed before parsing and the shifted bits can form new runs that need them,
  // so they are inserted anew.
  nal_scan::append_emulation_prevented(out, rewritten.bytes());
  return out;
}

std::optional<std::vector<std::uint8_t>> h264_reorder_data(std::span<const std::uint8_t> data,
                                                           std::uint32_t depth, bool configuration) {
  // Comes before the empty check, so depth 0 accepts empty input while any other depth refuses it.
  if (depth == 0) return std::vector<std::uint8_t>(data.begin(), data.end());
  if (data.empty()) return std::nullopt;

  if (configuration && data[0] == 1) {
    // Called for its verdict alone. The loop below reads counts and lengths without bounds checks
    // and relies on this one.
    if (!h264_config_units(data)) return std::nullopt;
    // The record is known to be well formed from here on.
    std::vector<std::uint8_t> out(data.begin(), data.begin() + 6);
    const unsigned sps_count = data[5] & 0x1F;
    std::size_t pos = 6;
    for (unsigned i = 0; i < sps_count; ++i) {
      const std::size_t length = (std::size_t{data[pos]} << 8) | data[pos + 1];
      const auto sps = h264_reorder_sps(data.subspan(pos + 2, length), depth);
      if (!sps || sps->size() > 0xFFFF) return std::nullopt;
      nal_scan::append_big_endian(out, sps->size(), 2);
      out.insert(out.end(), sps->begin(), sps->end());
      // Steps by the old length, since pos walks the input; the rewritten SPS may be longer.
      pos += 2 + length;
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    return out;
  }

  bool length_prefixed = true;
  // Length framing is tried first, so data that splits both ways counts as length-prefixed.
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
  // Returning the input keeps its exact framing; the rebuild below would turn 3-byte start codes
  // into 4-byte ones.
  if (!changed) return std::vector<std::uint8_t>(data.begin(), data.end());
  std::vector<std::uint8_t> out;
  for (const auto& unit : *units) {
    if (length_prefixed) {
      if (unit.size() > 0xFFFFFFFFU) return std::nullopt;
      nal_scan::append_big_endian(out, unit.size(), 4);
    } else {
      out.insert(out.end(), {0, 0, 0, 1});
    }
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace veltrane::media::bitstream
