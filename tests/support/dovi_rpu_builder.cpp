/*
 * Writes the RPU syntax bit by bit in the order a parser reads it: header, then the mapping or a
 * reference to an earlier one, then the optional display management data. The finished bits are
 * padded to whole bytes, given a checksum and wrapped as a NAL unit. Header flags and the later
 * sections come from the same options and must agree, because one missing or extra bit shifts
 * everything after it.
 */
#include "tests/support/dovi_rpu_builder.h"

#include "media/foundation/bitstream/bit_writer.h"
#include "media/foundation/bitstream/dovi_rpu.h"
#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::test {
namespace {

// Both constants are announced in the header and also set the width of later fields, so the two
// uses must stay equal.
constexpr unsigned kLog2Denominator = 23;
constexpr unsigned kBaseBitDepth = 10;

// Signed values are folded into unsigned codes: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
void write_se(media::bitstream::BitWriter& out, std::int64_t value) {
  out.ue(static_cast<std::uint32_t>(value > 0 ? 2 * value - 1 : -2 * value));
}

// Fixed-point coefficient: integer part as se(v), then the fraction bits.
void write_coefficient(media::bitstream::BitWriter& out, std::int64_t integer, std::uint32_t fraction) {
  write_se(out, integer);
  // The fraction counts in units of 2^-23 and must fit 23 bits; 0x1234 is 4660 / 8388608, about
  // 0.00056.
  out.bits(fraction, kLog2Denominator);
}

// Decides the two layer flags in the header as well as whether write_mapping writes NLQ data,
// which keeps them consistent.
bool dual_layer(DoviTestProfile profile) {
  return profile == DoviTestProfile::p7_fel || profile == DoviTestProfile::p7_mel;
}

void write_header(media::bitstream::BitWriter& out, const DoviRpuOptions& options) {
  const bool p5 = options.profile == DoviTestProfile::p5;
  out.bits(2, 6);                       // rpu_type
  out.bits(18, 11);                     // rpu_format
  out.bits(p5 ? 0 : 1, 4);              // vdr_rpu_profile
  out.bits(0, 4);                       // vdr_rpu_level
  out.bits(1, 1);                       // vdr_seq_info_present_flag
  out.bits(0, 1);                       // chroma_resampling_explicit_filter_flag
  out.bits(0, 2);                       // coefficient_data_type: fixed point
  out.ue(kLog2Denominator);
  out.bits(p5 ? 1 : 0, 2);              // vdr_rpu_normalized_idc
  out.bits(p5 ? 1 : 0, 1);              // bl_video_full_range_flag
  out.ue(kBaseBitDepth - 8);            // bl_bit_depth_minus8
  out.ue(2);                            // el_bit_depth_minus8
  out.ue(4);                            // vdr_bit_depth_minus8: 12 bits
  out.bits(0, 1);                       // spatial_resampling_filter_flag
  out.bits(0, 3);                       // reserved
  out.bits(dual_layer(options.profile) ? 1 : 0, 1);  // el_spatial_resampling_filter_flag
  // The residual is disabled exactly when no NLQ data follows in the mapping.
  out.bits(dual_layer(options.profile) ? 0 : 1, 1);  // disable_residual_flag
  out.bits(options.dm_data ? 1 : 0, 1);
  // Tells the reader whether an earlier RPU's id or a full mapping comes next; build_dovi_rpu
  // branches on the same option.
  out.bits(options.use_prev_vdr_rpu ? 1 : 0, 1);
}

void write_mapping(media::bitstream::BitWriter& out, const DoviRpuOptions& options) {
  const bool p5 = options.profile == DoviTestProfile::p5;
  const bool nlq = dual_layer(options.profile);
  out.ue(0);  // vdr_rpu_id
  out.ue(0);  // mapping_color_space
  out.ue(0);  // mapping_chroma_format_idc
  // Luma in two pieces, each chroma component in one.
  const std::uint32_t pieces[3] = {2, 1, 1};
  // `count` pieces have count + 1 pivots, so the field holds count - 1. After the first pivot at 0
  // the others are steps from the one before: luma gets 511 twice, for pivots 0, 511 and 1022, and
  // chroma one step to 1023.
  for (const std::uint32_t count : pieces) {
    out.ue(count - 1);  // num_pivots_minus2
    out.bits(0, kBaseBitDepth);
    for (std::uint32_t i = 0; i < count; ++i) out.bits(1023 / count, kBaseBitDepth);
  }
  if (nlq) {
    out.bits(0, 3);  // nlq_method_idc: linear dead zone
    out.bits(0, kBaseBitDepth);
    out.bits(1023, kBaseBitDepth);
  }
  out.ue(0);  // num_x_partitions_minus1
  out.ue(0);  // num_y_partitions_minus1
  for (int component = 0; component < 3; ++component) {
    for (std::uint32_t piece = 0; piece < pieces[component]; ++piece) {
      if (p5 && component > 0) {
        out.ue(1);       // MMR
        out.bits(2, 2);  // mmr_order_minus1
        write_coefficient(out, 0, 0x1234);
        // Third order with 7 terms per order gives 21 coefficients after the constant. The integer
        // parts cycle through -1, 0 and 1, so each sign is coded, and the growing fractions show
        // up swapped coefficients.
        for (int k = 0; k < 3 * 7; ++k) write_coefficient(out, k % 3 - 1, static_cast<std::uint32_t>(k) << 9);
      } else {
        out.ue(0);  // polynomial
        out.ue(1);  // poly_order_minus1: second order, no interpolation flag
        // The coefficients 0, 1, 0 stand for 0 + 1x + 0x², which leaves the signal unchanged.
        write_coefficient(out, 0, 0);
        write_coefficient(out, 1, 0);
        write_coefficient(out, 0, 0);
      }
    }
  }
  // The full enhancement layer gets nonzero values and the minimal one zeros throughout; this
  // alone separates the two dual-layer profiles here.
  if (nlq) {
    const bool fel = options.profile == DoviTestProfile::p7_fel;
    for (int component = 0; component < 3; ++component) {
      out.bits(fel ? 512 : 0, 10);             // nlq_offset, enhancement layer bit depth
      write_coefficient(out, fel ? 1 : 0, 0);  // vdr_in_max
      write_coefficient(out, 0, fel ? 0x400 : 0);  // linear_deadzone_slope
      write_coefficient(out, 0, fel ? 0x200 : 0);  // linear_deadzone_threshold
    }
  }
}

// The padding comes once, after the count, and not between blocks. A block's length covers the
// payload without the level byte: one block of 5 bytes is written as 010, zeros up to the byte
// boundary, 00110, the level, then the payload. An empty list still writes its count of 0 and the
// padding.
void write_extension_set(media::bitstream::BitWriter& out, const std::vector<DoviExtBlock>& blocks) {
  out.ue(static_cast<std::uint32_t>(blocks.size()));
  out.align_zero();
  for (const DoviExtBlock& block : blocks) {
    out.ue(static_cast<std::uint32_t>(block.payload.size()));
    out.bits(block.level, 8);
    for (const std::uint8_t byte : block.payload) out.bits(byte, 8);
  }
}

void write_dm_data(media::bitstream::BitWriter& out, const DoviRpuOptions& options) {
  out.ue(0);  // affected_dm_metadata_id
  out.ue(0);  // current_dm_metadata_id
  out.ue(options.scene_refresh_flag);
  const std::int16_t ycc_to_rgb[9] = {9575, 0, 14742, 9575, -1754, -4383, 9575, 17372, 0};
  // The cast keeps the 16-bit two's complement pattern, so -1754 is written as 63782. Widened
  // directly, a negative value would set bits above the field.
  for (const std::int16_t value : ycc_to_rgb) out.bits(static_cast<std::uint16_t>(value), 16);
  for (int i = 0; i < 3; ++i) out.bits(i == 0 ? 0x4000000U : 0x10000000U, 32);
  const std::int16_t rgb_to_lms[9] = {7222, 8771, 390, 2654, 12430, 1300, 0, 422, 15962};
  for (const std::int16_t value : rgb_to_lms) out.bits(static_cast<std::uint16_t>(value), 16);
  out.bits(65535, 16);  // signal_eotf
  out.bits(0, 16);
  out.bits(0, 16);
  out.bits(0, 32);
  out.bits(12, 5);   // signal_bit_depth
  out.bits(0, 2);    // signal_color_space
  out.bits(0, 2);    // signal_chroma_format
  out.bits(1, 2);    // signal_full_range_flag
  out.bits(62, 12);  // source_min_pq
  out.bits(3696, 12);
  out.bits(42, 10);  // source_diagonal
  write_extension_set(out, options.ext_blocks);
  // No flag announces the second set, so an empty one is left out altogether instead of being
  // written with a count of 0.
  if (!options.cm_v40_blocks.empty()) write_extension_set(out, options.cm_v40_blocks);
}

}  // namespace

std::vector<std::uint8_t> build_dovi_rpu(const DoviRpuOptions& options) {
  media::bitstream::BitWriter syntax;
  write_header(syntax, options);
  if (options.use_prev_vdr_rpu) {
    syntax.ue(0);  // prev_vdr_rpu_id
  } else {
    write_mapping(syntax, options);
  }
  if (options.dm_data) write_dm_data(syntax, options);
  // The checksum works on whole bytes, so the syntax must be padded before its bytes are taken.
  syntax.align_zero();

  std::vector<std::uint8_t> rbsp{0x19};
  rbsp.insert(rbsp.end(), syntax.bytes().begin(), syntax.bytes().end());
  // The checksum covers the padded syntax but not the 0x19 prefix in front of it.
  media::bitstream::nal_scan::append_big_endian(rbsp, media::bitstream::dovi_rpu_crc32(syntax.bytes()), 4);
  // The end marker follows the checksum, and the optional zero bytes come after it.
  rbsp.push_back(0x80);
  rbsp.insert(rbsp.end(), options.trailing_zero_bytes, 0);
  // In an HEVC header, 0x7C holds the type in its middle six bits: 0x7C >> 1 is 62.
  std::vector<std::uint8_t> nal{0x7C, 0x01};
  // Escaping comes last and covers the checksum and trailing zeros too, as they can also form
  // start-code patterns.
  media::bitstream::nal_scan::append_emulation_prevented(nal, rbsp);
  return nal;
}

}  // namespace veltrane::test
