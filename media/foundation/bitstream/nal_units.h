#pragma once
// Splits H.264 and HEVC buffers into NAL units, from Annex-B byte streams or
// length-prefixed samples.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::media::bitstream {

// One NAL unit as its buffer holds it: header included, no start code or length
// field, emulation-prevention bytes left in place.
using NalUnitBytes = std::vector<std::uint8_t>;
// NAL units in buffer order.
using NalUnitBytesList = std::vector<NalUnitBytes>;

// Splits an Annex-B buffer (start codes 00 00 01 / 00 00 00 01) into its units.
// Only zero bytes may come before the first start code; an empty unit or a start
// code at the very end refuses the whole buffer.
std::optional<NalUnitBytesList> annexb_units(std::span<const std::uint8_t> data);

// Splits a sample of big-endian length fields (1 to 4 bytes) each followed by one
// unit. The fields must cover the buffer exactly; a zero length refuses it.
std::optional<NalUnitBytesList> length_prefixed_units(std::span<const std::uint8_t> data,
                                                 std::uint64_t length_size);

}  // namespace veltrane::media::bitstream
