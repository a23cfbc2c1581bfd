/*
 * Reads bit fields by moving one bit position through a byte span. Movement goes through bits() or
 * skip(), which check the whole length first, so the position never passes the end. fail() keeps
 * the first failure, and ue() tests for it after its reads because a 0 may be a real value.
 */
#include "media/foundation/bitstream/bit_reader.h"

#include <algorithm>

namespace veltrane::media::bitstream {

BitReader::BitReader(std::span<const std::uint8_t> bytes, std::uint64_t position, FailureHandler on_failure)
    : bytes_(bytes), size_(std::uint64_t{bytes.size()} * 8), position_(std::min(position, size_)),
      on_failure_(on_failure) {
  // Comes after the position is clamped, so remaining() cannot wrap even when the handler returns.
  if (position > size_) fail(BitReadFailure::exhausted);
}

void BitReader::fail(BitReadFailure failure) {
  if (failed()) return;
  failure_ = failure;
  if (on_failure_ != nullptr) on_failure_(failure);
}

std::uint32_t BitReader::bits(unsigned count) {
  if (failed()) return 0;
  if (count > 32) {
    fail(BitReadFailure::invalid);
    return 0;
  }
  if (count > remaining()) {
    fail(BitReadFailure::exhausted);
    return 0;
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i, ++position_) {
    value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1U);
  }
  return value;
}

std::uint32_t BitReader::ue(unsigned max_leading_zeros) {
  // With 31 zeros the largest value is 2^32 - 2, which still fits the return type.
  max_leading_zeros = std::min(max_leading_zeros, 31U);
  unsigned zeros = 0;
  while (true) {
    const std::uint32_t bit = bits(1);
    if (failed()) return 0;
    if (bit == 1) break;
    if (++zeros > max_leading_zeros) {
      fail(BitReadFailure::invalid);
      return 0;
    }
  }
  const std::uint32_t suffix = bits(zeros);
  if (failed()) return 0;
  // 00101 has two zeros and suffix 1, so 3 + 1 = 4.
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + suffix);
}

std::int64_t BitReader::se(unsigned max_leading_zeros) {
  const std::uint32_t code = ue(max_leading_zeros);
  return (code & 1U) != 0 ? (std::int64_t{code} + 1) / 2 : -(std::int64_t{code} / 2);
}

void BitReader::skip(std::uint64_t count) {
  if (failed()) return;
  if (count > remaining()) {
    fail(BitReadFailure::exhausted);
    return;
  }
  position_ += count;
}

void BitReader::align() { skip((8 - position_ % 8) % 8); }

}  // namespace veltrane::media::bitstream
