/*
 * Takes a Dolby Vision RPU apart far enough to know where its bits lie, and puts it together again
 * with a chosen scene-refresh flag. parse_dovi_rpu strips the escaping, checks the framing bytes
 * and the CRC, then lets RpuReader walk the syntax and note bit positions in a DoviRpu.
 * write_dovi_rpu decodes no syntax itself but relies on those positions, so body and positions
 * must come from the same parse. Refusals inside the walk travel as exceptions and become the
 * error text of the result.
 */
#include "media/foundation/bitstream/dovi_rpu.h"

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include "media/foundation/bitstream/bit_reader.h"
#include "media/foundation/bitstream/bit_writer.h"
#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::bitstream {
namespace {

constexpr std::uint8_t kRpuPrefix = 0x19;
constexpr std::uint8_t kRbspStopByte = 0x80;
constexpr std::size_t kCrcBytes = 4;
constexpr std::uint32_t kMaxDmId = 15;
constexpr std::uint32_t kMaxPieces = 8;
constexpr std::uint32_t kCoefficientFixed = 0;
constexpr std::uint32_t kCoefficientFloat = 1;
constexpr std::uint32_t kMappingPolynomial = 0;
constexpr std::uint32_t kNlqLinearDeadZone = 0;

// Ends a parse with its reason; caught in parse_dovi_rpu, never leaves it.
struct Refusal {
  std::string text;
};

[[noreturn]] void refuse(std::string text) { throw Refusal{std::move(text)}; }

// Given to BitReader as its handler; since it throws, no read in RpuReader needs a failed() check.
void on_exhausted(BitReadFailure failure) {
  refuse(failure == BitReadFailure::exhausted ? "Dolby Vision RPU is truncated"
                                              : "Dolby Vision RPU has an over-long Exp-Golomb code");
}

void expect_at_most(std::uint64_t value, std::uint64_t limit, const char* field) {
  if (value > limit) refuse(std::string("Dolby Vision RPU has an out-of-range ") + field);
}

// Walks the syntax in coded order, because a field's place depends on those before it. Values that
// set later widths or counts are kept, while coefficients are only stepped over. It fills the
// caller's DoviRpu as it goes, so after a refusal that object is half filled and must be dropped.
class RpuReader {
 public:
  RpuReader(std::span<const std::uint8_t> syntax, DoviRpu& rpu) : bits_(syntax, 0, on_exhausted), rpu_(rpu) {}

  void read() {
    read_header();
    if (rpu_.use_prev_vdr_rpu) {
      // Only the id of an earlier RPU is coded here, in place of a mapping.
      expect_at_most(bits_.ue(), kMaxDmId, "previous RPU id");
    } else {
      read_mapping();
    }
    if (rpu_.has_dm_data) read_dm_data();
    // Taken before the zero run, which the writer makes anew.
    rpu_.syntax_end = bits_.position();
    read_zero_run();
  }

 private:
  void read_header() {
    if (bits_.bits(6) != 2) refuse("Dolby Vision RPU type is not 2");
    rpu_.rpu_format = bits_.bits(11);
    rpu_.vdr_rpu_profile = bits_.bits(4);
    rpu_.vdr_rpu_level = bits_.bits(4);
    if (!bits_.flag()) refuse("Dolby Vision RPU has no sequence information");
    bits_.skip(1);  // chroma_resampling_explicit_filter_flag
    coefficient_type_ = bits_.bits(2);
    if (coefficient_type_ == kCoefficientFixed) {
      log2_denominator_ = bits_.ue();
      if (log2_denominator_ < 13 || log2_denominator_ > 32) refuse("Dolby Vision RPU has an out-of-range coefficient denominator");
    } else if (coefficient_type_ != kCoefficientFloat) {
      refuse("Dolby Vision RPU has an unknown coefficient type");
    }
    bits_.skip(2);  // vdr_rpu_normalized_idc
    rpu_.bl_video_full_range = bits_.flag();
    // The top three of the eleven format bits must be clear.
    if ((rpu_.rpu_format & 0x700) != 0) refuse("Dolby Vision RPU format is not supported");
    rpu_.bl_bit_depth = bit_depth("base layer bit depth");
    rpu_.el_bit_depth = bit_depth("enhancement layer bit depth");
    rpu_.vdr_bit_depth = bit_depth("VDR bit depth");
    bits_.skip(1);  // spatial_resampling_filter_flag
    if (bits_.bits(3) != 0) refuse("Dolby Vision RPU has non-zero reserved bits");
    rpu_.el_spatial_resampling_filter = bits_.flag();
    rpu_.disable_residual = bits_.flag();
    rpu_.has_dm_data = bits_.flag();
    rpu_.use_prev_vdr_rpu = bits_.flag();
    rpu_.has_nlq = !rpu_.disable_residual;
  }

  // Coded as depth minus 8, so 2 means 10 bits; depths of 8 to 16 pass.
  std::uint32_t bit_depth(const char* field) {
    const std::uint32_t minus8 = bits_.ue();
    expect_at_most(minus8, 8, field);
    return minus8 + 8;
  }

  void read_mapping() {
    expect_at_most(bits_.ue(), kMaxDmId, "VDR RPU id");
    bits_.ue();  // mapping_color_space
    bits_.ue();  // mapping_chroma_format_idc
    // All three pivot lists are coded before the first piece, so the piece counts have to be kept.
    std::uint32_t pieces[3] = {};
    for (std::uint32_t& count : pieces) {
      const std::uint32_t pivots_minus2 = bits_.ue();
      expect_at_most(pivots_minus2, kMaxPieces - 1, "pivot count");
      count = pivots_minus2 + 1;
      // There is one more pivot than pieces: a coded 0 means 2 pivots and 1 piece, or 20 bits to
      // skip at depth 10.
      bits_.skip(std::uint64_t{pivots_minus2 + 2} * rpu_.bl_bit_depth);
    }
    std::uint32_t nlq_method = 0;
    if (rpu_.has_nlq) {
      nlq_method = bits_.bits(3);
      bits_.skip(2 * std::uint64_t{rpu_.bl_bit_depth});
    }
    if (bits_.ue(31) != 0 || bits_.ue(31) != 0) refuse("Dolby Vision RPU partitions other than one are not supported");
    for (const std::uint32_t count : pieces) {
      for (std::uint32_t piece = 0; piece < count; ++piece) read_piece();
    }
    if (rpu_.has_nlq) {
      for (int component = 0; component < 3; ++component) {
        bits_.skip(rpu_.el_bit_depth);  // nlq_offset
        skip_unsigned_coefficient();    // vdr_in_max
        if (nlq_method == kNlqLinearDeadZone) {
          skip_unsigned_coefficient();  // slope
          skip_unsigned_coefficient();  // threshold
        }
      }
    }
  }

  // Steps over one piece of a component's curve. A polynomial has order + 1 coefficients (2 or 3);
  // MMR has a constant and 7 for each order, so 8, 15 or 22.
  void read_piece() {
    const std::uint32_t mapping = bits_.ue();
    expect_at_most(mapping, 1, "mapping method");
    if (mapping == kMappingPolynomial) {
      const std::uint32_t order_minus1 = bits_.ue();
      expect_at_most(order_minus1, 1, "polynomial order");
      // The interpolation flag is coded only for order 1, so the order test must come first.
      if (order_minus1 == 0 && bits_.flag()) refuse("Dolby Vision RPU linear interpolation is not supported");
      for (std::uint32_t k = 0; k <= order_minus1 + 1; ++k) skip_signed_coefficient();
    } else {
      const std::uint32_t order_minus1 = bits_.bits(2);
      expect_at_most(order_minus1, 2, "MMR order");
      skip_signed_coefficient();
      for (std::uint32_t k = 0; k < (order_minus1 + 1) * 7; ++k) skip_signed_coefficient();
    }
  }

  // A fixed-point coefficient is an Exp-Golomb integer part and a fraction of log2_denominator_
  // bits; a float is 32 plain bits.
  void skip_signed_coefficient() {
    if (coefficient_type_ == kCoefficientFixed) {
      bits_.se(31);
      bits_.skip(log2_denominator_);
    } else {
      bits_.skip(32);
    }
  }

  void skip_unsigned_coefficient() {
    if (coefficient_type_ == kCoefficientFixed) {
      bits_.ue(31);
      bits_.skip(log2_denominator_);
    } else {
      bits_.skip(32);
    }
  }

  void read_dm_data() {
    expect_at_most(bits_.ue(), kMaxDmId, "affected DM id");
    expect_at_most(bits_.ue(), kMaxDmId, "current DM id");
    rpu_.scene_refresh_begin = bits_.position();
    rpu_.scene_refresh_flag = bits_.ue(31);
    rpu_.scene_refresh_end = bits_.position();
    // ycc_to_rgb matrix and offsets, rgb_to_lms matrix, signal EOTF and its
    // parameters, bit depth, colour space, chroma format, range, source PQ
    // range and diagonal: fixed widths, copied as read.
    bits_.skip(9 * 16 + 3 * 32 + 9 * 16 + 3 * 16 + 32 + 5 + 2 + 2 + 2 + 12 + 12 + 10);
    read_extension_set();
    // A second (CM v4.0) set follows when more than the zero run can remain.
    if (bits_.remaining() > 8) read_extension_set();
  }

  // The zero run is noted even when it is empty, since a moved position may need padding where the
  // source had none.
  void read_extension_set() {
    const std::uint32_t blocks = bits_.ue();
    const std::uint64_t run_begin = bits_.position();
    read_zero_run();
    rpu_.alignment_runs.emplace_back(run_begin, bits_.position());
    ++rpu_.ext_set_count;
    // A huge block count cannot keep the loop going: a block takes at least nine bits, so the
    // reader runs out and refuses.
    for (std::uint32_t block = 0; block < blocks; ++block) {
      const std::uint64_t length = bits_.ue();
      bits_.skip(8);  // ext_block_level
      bits_.skip(length * 8);
      ++rpu_.ext_block_count;
    }
  }

  void read_zero_run() {
    while (!bits_.byte_aligned()) {
      if (bits_.flag()) refuse("Dolby Vision RPU has non-zero alignment bits");
    }
  }

  BitReader bits_;
  DoviRpu& rpu_;
  std::uint32_t coefficient_type_ = 0;
  std::uint32_t log2_denominator_ = 0;
};

std::uint32_t read_big_endian32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

}  // namespace

// The all-ones start value is the same byte-swapped, so only the result has to be swapped.
std::uint32_t dovi_rpu_crc32(std::span<const std::uint8_t> bytes) {
  // FFmpeg's table for this polynomial works on byte-swapped words.
  return av_bswap32(av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0xFFFFFFFFU, bytes.data(), bytes.size()));
}

DoviRpuParse parse_dovi_rpu(std::span<const std::uint8_t> nal_unit) {
  DoviRpuParse result;
  // The shift drops the top bit of the layer id; the forbidden bit stays in and must be 0 to give
  // 62.
  if (nal_unit.size() < 3 || (nal_unit[0] >> 1) != 62) {
    result.error = "input is not a Dolby Vision RPU NAL unit";
    return result;
  }
  DoviRpu rpu;
  rpu.nal_header[0] = nal_unit[0];
  rpu.nal_header[1] = nal_unit[1];
  std::vector<std::uint8_t> rbsp = nal_scan::remove_emulation_prevention(nal_unit.subspan(2), false);
  // Removed first so that the stop byte is last, and counted so that the writer can put them back.
  while (!rbsp.empty() && rbsp.back() == 0) {
    rbsp.pop_back();
    ++rpu.trailing_zero_bytes;
  }
  if (rbsp.empty() || rbsp.front() != kRpuPrefix) {
    result.error = "Dolby Vision RPU does not start with its 0x19 prefix";
    return result;
  }
  if (rbsp.back() != kRbspStopByte) {
    result.error = "Dolby Vision RPU does not end with 0x80";
    return result;
  }
  // Prefix, at least one byte of syntax, CRC, stop byte.
  if (rbsp.size() < 1 + 1 + kCrcBytes + 1) {
    result.error = "Dolby Vision RPU is truncated";
    return result;
  }
  // Drops prefix and stop byte: 7 bytes leave 5, of which 1 is syntax and 4 are the CRC.
  const std::span<const std::uint8_t> covered(rbsp.data() + 1, rbsp.size() - 1 - 1);
  const std::span<const std::uint8_t> syntax = covered.first(covered.size() - kCrcBytes);
  // Checked before the walk, so damage is reported as a mismatch and not as odd syntax.
  if (dovi_rpu_crc32(syntax) != read_big_endian32(covered.last(kCrcBytes))) {
    result.error = "Dolby Vision RPU CRC mismatch";
    return result;
  }
  try {
    RpuReader(syntax, rpu).read();
  } catch (const Refusal& refusal) {
    result.error = refusal.text;
    return result;
  }
  // The walk counted bits from the start of this same span, so its positions hold for body.
  rpu.body.assign(syntax.begin(), syntax.end());
  result.rpu = std::move(rpu);
  return result;
}

// Moves a reader over the old body and a writer over the new one side by side, copying up to each
// recorded position. Without DM data there are no recorded runs and the flag argument is not used.
std::vector<std::uint8_t> write_dovi_rpu(const DoviRpu& rpu, std::uint32_t scene_refresh_flag) {
  BitReader from(rpu.body);
  BitWriter to;
  if (rpu.has_dm_data) {
    to.copy(from, rpu.scene_refresh_begin);
    to.ue(scene_refresh_flag);
    from.skip(rpu.scene_refresh_end - rpu.scene_refresh_begin);
  }
  // A longer or shorter flag code moves every later bit: each zero run is
  // made again for the new position.
  for (const auto& [begin, end] : rpu.alignment_runs) {
    // Flag 0 takes one bit and flag 1 three, so a run starting at bit 103 moves to 105: instead of
    // 1 zero bit to 104 it needs 7 to 112. The runs must be in ascending order, as the parser adds
    // them.
    to.copy(from, begin - from.position());
    to.align_zero();
    from.skip(end - begin);
  }
  to.copy(from, rpu.syntax_end - from.position());
  to.align_zero();
  // Each side moves to its own boundary, as the two runs may differ in length.
  from.align();
  to.copy(from, from.remaining());  // whole bytes the syntax does not name, as read

  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(to.bytes().size() + kCrcBytes + 2 + rpu.trailing_zero_bytes);
  rbsp.push_back(kRpuPrefix);
  rbsp.insert(rbsp.end(), to.bytes().begin(), to.bytes().end());
  // Covers the new body without the prefix, the same range the parser checks.
  nal_scan::append_big_endian(rbsp, dovi_rpu_crc32(to.bytes()), kCrcBytes);
  rbsp.push_back(kRbspStopByte);
  rbsp.insert(rbsp.end(), rpu.trailing_zero_bytes, 0);

  std::vector<std::uint8_t> nal{rpu.nal_header[0], rpu.nal_header[1]};
  // Escaping comes last, because the new CRC and the shifted bits may form patterns that need it.
  nal_scan::append_emulation_prevented(nal, rbsp);
  return nal;
}

}  // namespace veltrane::media::bitstream
