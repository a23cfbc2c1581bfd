#pragma once
// Lists the NAL units of an H.264 or HEVC buffer in Annex-B byte-stream form
// and classifies each by its type. The inventory holds positions into the
// caller's buffer; it never copies payload bytes and never fails.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::media::index {

enum class Codec : std::int32_t {
  h264 = 0,
  hevc = 1,
};

struct NalUnit {
  std::uint64_t offset = 0;  // first byte after the start code (the header byte)
  std::uint64_t size = 0;    // up to the next start code or the end; at least 1
  std::uint32_t type = 0;
  bool parameter_set = false;
  bool sei = false;
  bool random_access = false;
  bool dolby_vision_rpu = false;
};

struct NalInventory {
  Codec codec = Codec::h264;
  std::uint64_t input_bytes = 0;
  std::vector<NalUnit> nal_units;
};

NalInventory inventory_annex_b(Codec codec, std::span<const std::uint8_t> bytes);

// Same scan, into an inventory the caller keeps, so that a loop over many
// packets reuses one unit list instead of allocating per packet.
void inventory_annex_b_into(NalInventory& inventory, Codec codec, std::span<const std::uint8_t> bytes);

// "metadata-lab-report-v1": codec, size, flag counts and every unit.
std::string to_json(const NalInventory& inventory);

}  // namespace veltrane::media::index
