#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::media {

// Parameter-set memory of one H.264 stream and a reader of slice headers that
// tells whether a packet carries a single field of an interlaced picture.
struct H264Fields {
  // Reader of one RBSP (emulation prevention removed). Reads past the end throw
  // std::runtime_error("H264 header truncated").
  struct Bits {
    std::vector<std::uint8_t> rbsp;
    std::uint64_t position = 0;  // in bits, from the most significant bit of byte 0

    // Unsigned Exp-Golomb code of at most 30 leading zero bits; more throws
    // std::runtime_error("H264 header overflow").
    std::uint32_t ue();
    std::uint32_t bit();
    // `count` bits (0 to 32), most significant first; a count above 32 throws
    // "H264 header truncated".
    std::uint32_t bits(std::uint32_t count);
  };

  struct Field {
    std::uint32_t pic_parameter_set_id = 0;
    std::uint32_t frame_num = 0;
    std::uint32_t idr_pic_id = 0;  // 0 for a non-IDR picture
    bool bottom_field = false;
    bool idr = false;        // the slices are NAL type 5
    bool reference = false;  // nal_ref_idc is not 0
    bool operator==(const Field&) const = default;
  };

  struct SpsEntry {
    std::uint32_t frame_num_bits = 0;
    bool separate_colour_plane = false;
    bool frame_mbs_only = false;
    bool present = false;
  };

  struct PpsEntry {
    std::uint32_t sps_id = 0;
    bool present = false;
  };

  std::array<SpsEntry, 32> sps{};
  std::array<PpsEntry, 256> pps{};

  // Records one SPS (any type but 8) or PPS (type 8) unit, header byte included.
  // Throws std::runtime_error when the unit cannot be read; the tables keep
  // their other entries.
  void parameter(std::span<const std::uint8_t> unit);

  // The field that every slice of the Annex-B packet agrees on; parameter sets
  // in the packet apply to its later slices. Empty for frame pictures, packets
  // without slices, unknown parameter sets, disagreeing slices and malformed
  // data; malformed parameter sets or slice headers also clear both tables.
  std::optional<Field> inspect(std::span<const std::uint8_t> packet);
};

}  // namespace veltrane::media
