#include "media/foundation/bitstream/nal_units.h"

#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::bitstream {

std::optional<NalUnitBytesList> annexb_units(std::span<const std::uint8_t> data) {
  NalUnitBytesList units;
  const bool clean = nal_scan::walk_annexb(data, [&](std::span<const std::uint8_t> unit) {
    units.emplace_back(unit.begin(), unit.end());
    return true;
  });
  if (!clean) return std::nullopt;
  return units;
}

std::optional<NalUnitBytesList> length_prefixed_units(std::span<const std::uint8_t> data,
                                                 std::uint64_t length_size) {
  if (length_size < 1 || length_size > 4 || data.empty()) return std::nullopt;
  NalUnitBytesList units;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < length_size) return std::nullopt;
    std::uint64_t length = 0;
    for (std::uint64_t i = 0; i < length_size; ++i) length = (length << 8) | data[pos + i];
    pos += length_size;
    if (length == 0 || length > data.size() - pos) return std::nullopt;
    units.emplace_back(data.begin() + pos, data.begin() + pos + length);
    pos += length;
  }
  return units;
}

}  // namespace veltrane::media::bitstream
