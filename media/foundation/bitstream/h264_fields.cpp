#include "media/foundation/bitstream/h264_fields.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "media/foundation/bitstream/bit_reader.h"
#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::bitstream {

namespace {

[[noreturn]] void truncated() { throw std::runtime_error("H264 header truncated"); }

// Reads of parameter sets and slice headers end at the first bad field.
[[noreturn]] void refuse_header(BitReadFailure failure) {
  if (failure == BitReadFailure::invalid) throw std::runtime_error("H264 header overflow");
  truncated();
}

void skip_scaling_list(BitReader& bits, unsigned size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (unsigned j = 0; j < size && next != 0; ++j) {
    const std::int64_t delta = bits.se();
    next = ((last + delta + 256) % 256 + 256) % 256;
    if (next != 0) last = next;
  }
}

// The RBSP of a unit behind its one-byte header.
std::vector<std::uint8_t> rbsp_of(std::span<const std::uint8_t> unit) {
  return nal_scan::remove_emulation_prevention(unit.subspan(1), true);
}

// The fields inspect reads take at most 264 bits (four Exp-Golomb codes of
// at most 61 bits, colour_plane_id, frame_num and two flags), and the RBSP of
// a unit's first 64 payload bytes is at least 43 bytes long (one byte in three
// at most is an emulation-prevention byte) and the start of the whole unit's
// RBSP. Converting only that much spares copying every slice of the stream.
constexpr std::size_t kSliceHeaderUnitBytes = 1 + 64;

// The fields of an SPS up to frame_mbs_only_flag. `bits` throws at the first bad field.
struct SpsHead {
  std::uint32_t sps_id = 0;
  std::uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  std::uint32_t frame_num_bits = 0;
  std::uint32_t width_in_mbs = 0;
  std::uint32_t height_in_map_units = 0;
  bool frame_mbs_only = false;
};

SpsHead read_sps_head(BitReader& bits, std::size_t rbsp_size) {
  SpsHead head;
  const std::uint32_t profile_idc = bits.bits(8);
  if (rbsp_size < 3) truncated();
  bits.bits(16);  // constraint flags, level_idc
  head.sps_id = bits.ue();
  if (head.sps_id > 31) throw std::runtime_error("H264 SPS id");
  if (nal_scan::h264_has_chroma_fields(profile_idc)) {
    head.chroma_format_idc = bits.ue();
    if (head.chroma_format_idc > 3) throw std::runtime_error("H264 chroma format");
    if (head.chroma_format_idc == 3) head.separate_colour_plane = bits.flag();
    bits.ue();   // bit_depth_luma_minus8
    bits.ue();   // bit_depth_chroma_minus8
    bits.flag();  // qpprime_y_zero_transform_bypass_flag
    if (bits.flag()) {
      const unsigned lists = head.chroma_format_idc == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        if (bits.flag()) skip_scaling_list(bits, i < 6 ? 16 : 64);
      }
    }
  }
  head.frame_num_bits = bits.ue() + 4;
  if (head.frame_num_bits > 16) throw std::runtime_error("H264 frame number width");
  const std::uint32_t poc_type = bits.ue();
  if (poc_type == 0) {
    bits.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    bits.flag();  // delta_pic_order_always_zero_flag
    bits.ue();   // offset_for_non_ref_pic
    bits.ue();   // offset_for_top_to_bottom_field
    const std::uint32_t cycle = bits.ue();
    if (cycle > 255) throw std::runtime_error("H264 POC cycle");
    for (std::uint32_t i = 0; i < cycle; ++i) bits.ue();
  } else if (poc_type != 2) {
    throw std::runtime_error("H264 POC type");
  }
  bits.ue();   // max_num_ref_frames
  bits.flag();  // gaps_in_frame_num_value_allowed_flag
  head.width_in_mbs = bits.ue() + 1;
  head.height_in_map_units = bits.ue() + 1;
  head.frame_mbs_only = bits.flag();
  return head;
}

}  // namespace

void H264Fields::parameter(std::span<const std::uint8_t> unit) {
  if (unit.size() < 2) truncated();
  const auto rbsp = rbsp_of(unit);
  BitReader bits(rbsp, 0, refuse_header);
  if ((unit[0] & 0x1F) == 8) {
    const std::uint32_t pps_id = bits.ue();
    const std::uint32_t sps_id = bits.ue();
    if (pps_id > 255 || sps_id > 31) throw std::runtime_error("H264 PPS id");
    pps[pps_id] = PpsEntry{sps_id, true};
    return;
  }
  const SpsHead head = read_sps_head(bits, rbsp.size());
  sps[head.sps_id] = SpsEntry{head.frame_num_bits, head.separate_colour_plane, head.frame_mbs_only, true};
}

std::optional<H264Fields::Field> H264Fields::inspect(std::span<const std::uint8_t> packet) {
  // The units as views into the packet: a slice is never copied.
  std::vector<std::span<const std::uint8_t>> units;
  const bool clean = nal_scan::walk_annexb(packet, [&units](std::span<const std::uint8_t> unit) {
    units.push_back(unit);
    return true;
  });
  if (!clean) return std::nullopt;
  try {
    std::optional<Field> candidate;
    for (const auto unit : units) {
      const unsigned type = unit[0] & 0x1F;
      if (type == 7 || type == 8) {
        parameter(unit);
        continue;
      }
      if ((unit[0] & 0x1B) != 1) continue;  // coded slice of type 1 or 5
      const auto rbsp = rbsp_of(unit.first(std::min(unit.size(), kSliceHeaderUnitBytes)));
      BitReader bits(rbsp, 0, refuse_header);
      bits.ue();  // first_mb_in_slice
      bits.ue();  // slice_type
      Field field;
      field.pic_parameter_set_id = bits.ue();
      if (field.pic_parameter_set_id > 255 || !pps[field.pic_parameter_set_id].present) return std::nullopt;
      const SpsEntry& entry = sps[pps[field.pic_parameter_set_id].sps_id];
      if (!entry.present) return std::nullopt;
      if (entry.separate_colour_plane) bits.bits(2);  // colour_plane_id
      field.frame_num = bits.bits(entry.frame_num_bits);
      if (entry.frame_mbs_only) return std::nullopt;
      if (!bits.flag()) return std::nullopt;  // field_pic_flag: a frame picture
      field.bottom_field = bits.flag();
      field.idr = type == 5;
      if (field.idr) field.idr_pic_id = bits.ue();
      field.reference = (unit[0] & 0x60) != 0;
      if (!candidate) {
        candidate = field;
      } else if (*candidate != field) {
        return std::nullopt;
      }
    }
    return candidate;
  } catch (const std::runtime_error&) {
    sps = {};
    pps = {};
    return std::nullopt;
  }
}

std::optional<SpsPictureSize> h264_sps_picture_size(std::span<const std::uint8_t> unit) {
  if (unit.size() < 2 || (unit[0] & 0x1F) != 7) return std::nullopt;
  try {
    const auto rbsp = rbsp_of(unit);
    BitReader bits(rbsp, 0, refuse_header);
    const SpsHead head = read_sps_head(bits, rbsp.size());
    const std::uint32_t field_factor = head.frame_mbs_only ? 1 : 2;
    if (!head.frame_mbs_only) bits.flag();  // mb_adaptive_frame_field_flag
    bits.flag();                            // direct_8x8_inference_flag
    std::uint64_t width = std::uint64_t{head.width_in_mbs} * 16;
    std::uint64_t height = std::uint64_t{head.height_in_map_units} * 16 * field_factor;
    if (bits.flag()) {  // frame_cropping_flag: offsets in chroma samples, rows of both fields when interlaced
      const std::uint32_t chroma = head.separate_colour_plane ? 0 : head.chroma_format_idc;
      const std::uint64_t unit_x = chroma == 1 || chroma == 2 ? 2 : 1;
      const std::uint64_t unit_y = (chroma == 1 ? 2 : 1) * field_factor;
      const std::uint64_t left = bits.ue(), right = bits.ue(), top = bits.ue(), bottom = bits.ue();
      if ((left + right) * unit_x >= width || (top + bottom) * unit_y >= height) return std::nullopt;
      width -= (left + right) * unit_x;
      height -= (top + bottom) * unit_y;
    }
    if (width > 0xFFFF || height > 0xFFFF) return std::nullopt;
    return SpsPictureSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace veltrane::media::bitstream
