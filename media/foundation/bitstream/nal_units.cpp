/*
 * Copies the NAL units of a buffer into lists that own their bytes, one function for each framing.
 * Both pass a collecting callback to a nal_scan walker and return the list only after a complete
 * walk, so units gathered before a fault are dropped.
 */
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
  // Tested before the cast, which could narrow a large value into the valid range where size_t has
  // 32 bits.
  if (length_size > 4) return std::nullopt;
  NalUnitBytesList units;
  const bool read = nal_scan::walk_length_prefixed(data, static_cast<std::size_t>(length_size),
                                                   [&units](std::span<const std::uint8_t> unit) {
                                                     units.emplace_back(unit.begin(), unit.end());
                                                     return true;
                                                   });
  if (!read) return std::nullopt;
  return units;
}

}  // namespace veltrane::media::bitstream
