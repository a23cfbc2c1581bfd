#pragma once
// Which field of an interlaced H.264 picture a packet carries, read from its
// slice headers with the parameter sets seen so far.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace veltrane::media::bitstream {

// Parameter-set memory of one H.264 stream and a reader of slice headers that
// tells whether a packet carries a single field of an interlaced picture.
struct H264Fields {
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

// The size of the pictures an SPS codes, in luma samples.
struct SpsPictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture size an SPS unit (header byte included) codes, its cropping
// applied; empty for another unit or one that does not read.
std::optional<SpsPictureSize> h264_sps_picture_size(std::span<const std::uint8_t> unit);

}  // namespace veltrane::media::bitstream
