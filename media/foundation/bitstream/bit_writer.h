#pragma once
// The one writer of bit fields: most significant bit first into bytes, with
// Exp-Golomb codes and copies of bit ranges, for rewritten headers and packed
// metadata.

#include <cstdint>
#include <vector>

#include "media/foundation/bitstream/bit_reader.h"

namespace veltrane::media::bitstream {

class BitWriter {
 public:
  // The low `count` bits (0 to 64) of `value`.
  void bits(std::uint64_t value, unsigned count);
  // Unsigned Exp-Golomb code of `value`.
  void ue(std::uint32_t value);
  // The next `count` bits of `from`, which moves on by as many; a short source
  // fails the reader and writes nothing.
  void copy(BitReader& from, std::uint64_t count);
  // Zero bits up to the next byte boundary.
  void align_zero();

  std::uint64_t size() const { return size_; }  // in bits
  // The bytes written so far; a partial last byte is padded with zero bits.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t size_ = 0;
};

}  // namespace veltrane::media::bitstream
