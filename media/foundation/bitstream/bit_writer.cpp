#include "media/foundation/bitstream/bit_writer.h"

#include <algorithm>

namespace veltrane::media::bitstream {

void BitWriter::bits(std::uint64_t value, unsigned count) {
  // Up to a byte at a time (copies of whole payloads go through here); bits
  // above the 64 of `value` are zero.
  while (count > 0) {
    const unsigned used = static_cast<unsigned>(size_ % 8);
    if (used == 0) bytes_.push_back(0);
    const unsigned take = std::min(8 - used, count);
    const unsigned shift = count - take;
    const std::uint64_t chunk = shift >= 64 ? 0 : (value >> shift) & ((1U << take) - 1);
    bytes_.back() |= static_cast<std::uint8_t>(chunk << (8 - used - take));
    size_ += take;
    count -= take;
  }
}

void BitWriter::ue(std::uint32_t value) {
  const std::uint64_t code = std::uint64_t{value} + 1;
  unsigned width = 0;
  while ((code >> width) > 1) ++width;
  bits(0, width);
  bits(code, width + 1);
}

void BitWriter::copy(BitReader& from, std::uint64_t count) {
  if (count > from.remaining()) {
    from.skip(count);  // fails the reader
    return;
  }
  for (; count >= 32; count -= 32) bits(from.bits(32), 32);
  bits(from.bits(static_cast<unsigned>(count)), static_cast<unsigned>(count));
}

void BitWriter::align_zero() { bits(0, static_cast<unsigned>((8 - size_ % 8) % 8)); }

}  // namespace veltrane::media::bitstream
