#pragma once
// The one reader of bit fields in codec headers (H.264/HEVC RBSPs, AAC LATM,
// AV1 sequence headers): most significant bit first, Exp-Golomb codes, byte
// alignment, and a failure state instead of reads past the end.

#include <cstdint>
#include <span>

namespace veltrane::media::bitstream {

enum class BitReadFailure {
  none,
  exhausted,  // a read needed bits past the end
  invalid,    // a field wider than 32 bits, or an Exp-Golomb code longer than allowed
};

class BitReader {
 public:
  // Called once, at the first failed read; it may throw to end the parse there.
  // When it returns (or none is given) the reader stays failed: every later
  // read gives 0 and moves nothing, so a caller may check failed() once at the end.
  using FailureHandler = void (*)(BitReadFailure);

  explicit BitReader(std::span<const std::uint8_t> bytes, std::uint64_t position = 0,
                     FailureHandler on_failure = nullptr);

  // `count` bits (0 to 32) as an unsigned number.
  std::uint32_t bits(unsigned count);
  bool flag() { return bits(1) != 0; }
  // Unsigned Exp-Golomb code of at most `max_leading_zeros` (0 to 31) leading zero bits.
  std::uint32_t ue(unsigned max_leading_zeros = 30);
  // Signed Exp-Golomb code (1, -1, 2, -2, ... for codes 1, 2, 3, 4, ...).
  std::int64_t se(unsigned max_leading_zeros = 30);
  // Moves `count` bits on; past the end fails.
  void skip(std::uint64_t count);
  // Moves on to the next byte boundary (nothing when already on one).
  void align();

  bool byte_aligned() const { return position_ % 8 == 0; }
  std::uint64_t position() const { return position_; }  // in bits from the first byte's top bit
  std::uint64_t remaining() const { return size_ - position_; }
  bool failed() const { return failure_ != BitReadFailure::none; }
  BitReadFailure failure() const { return failure_; }

 private:
  void fail(BitReadFailure failure);

  std::span<const std::uint8_t> bytes_;
  std::uint64_t size_ = 0;  // in bits
  std::uint64_t position_ = 0;
  FailureHandler on_failure_ = nullptr;
  BitReadFailure failure_ = BitReadFailure::none;
};

}  // namespace veltrane::media::bitstream
