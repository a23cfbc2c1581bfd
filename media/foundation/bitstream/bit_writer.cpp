#include "media/foundation/bitstream/bit_writer.h"

namespace veltrane::media {

void BitWriter::bits(std::uint64_t value, unsigned count) {
  for (unsigned i = count; i > 0; --i, ++size_) {
    if (size_ % 8 == 0) bytes_.push_back(0);
    if (i <= 64 && ((value >> (i - 1)) & 1U) != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80U >> (size_ % 8));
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

}  // namespace veltrane::media
