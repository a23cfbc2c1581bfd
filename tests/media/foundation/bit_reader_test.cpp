/*
 * Checks the bit reader and bit writer against values worked out by hand. Reader cases are data:
 * each lists the operations to run in order, the value each must give, and the failure and bit
 * position left at the end. The reader's failure is sticky, so the order of steps within a case
 * matters. Further tests cover the handler called on failure and the writer, including copying
 * bits from a reader that does not start on a byte boundary.
 */
#include "media/foundation/bitstream/bit_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "media/foundation/bitstream/bit_writer.h"
#include "tests/media/foundation/bitstream_test_support.h"

namespace veltrane::media {
namespace {

using test::bytes;
using test::Bytes;

// Selects the reader call a step makes: plain bits, unsigned or signed Exp-Golomb, a skip, or
// alignment to a byte.
enum class Op { bits, ue, se, skip, align };

struct Step {
  Op op;
  std::uint64_t argument = 0;  // bit count, or the Exp-Golomb limit of leading zeros
  std::int64_t expected = 0;   // the value read (0 for skip and align)
};

// Position counts bits from the start of the input, and is checked after failing cases too, which
// pins how far a failed read may move.
struct ReaderCase {
  const char* name;
  Bytes input;
  std::vector<Step> steps;
  bitstream::BitReadFailure failure;
  std::uint64_t position;
};

// Packs value and width pairs, first field on top, for codes too long to write as bytes by hand.
// The callers add zero fields to fill the last byte: 30 + 1 + 30 + 3 bits make 64.
Bytes packed(std::initializer_list<std::pair<std::uint64_t, unsigned>> fields) {
  bitstream::BitWriter writer;
  for (const auto& [value, count] : fields) writer.bits(value, count);
  return writer.take();
}

TEST(BitReader, ReadsFieldsAndStopsAtTheFirstFailure) {
  const auto none = bitstream::BitReadFailure::none;
  const auto exhausted = bitstream::BitReadFailure::exhausted;
  const auto invalid = bitstream::BitReadFailure::invalid;
  // In the first case 0xA5 0x3C is 101 001010011 1100, giving 5, 0x53 and 0xC. The ue case 0xA6
  // 0x40 splits into 1, 010, 011 and 00100, twelve bits for 0 to 3. With 30 leading zeros, the
  // value is 2^30 - 1 plus the suffix 2^30 - 1, or 2147483646. A failed bits or skip leaves the
  // position alone, but a failed ue stays behind the part it has read: 31 zeros over a limit of 30
  // end at bit 31, and a missing suffix ends just after the 1 bit.
  const std::vector<ReaderCase> cases = {
      {"fields across bytes", bytes({0xA5, 0x3C}), {{Op::bits, 3, 5}, {Op::bits, 9, 0x53}, {Op::bits, 4, 0xC}}, none, 16},
      {"32 bits, then 0 bits", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), {{Op::bits, 32, 0xFFFFFFFF}, {Op::bits, 0, 0}}, none, 32},
      {"33 bits are invalid and read nothing", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), {{Op::bits, 33, 0}}, invalid, 0},
      {"past the end: 0, nothing moved", bytes({0xAB}), {{Op::bits, 4, 0xA}, {Op::bits, 5, 0}}, exhausted, 4},
      {"after a failure every read gives 0", bytes({0xAB}), {{Op::bits, 9, 0}, {Op::bits, 1, 0}, {Op::ue, 30, 0}}, exhausted, 0},
      {"the first failure is kept", bytes({0x00}), {{Op::bits, 40, 0}, {Op::bits, 9, 0}}, invalid, 0},
      {"exactly to the end", bytes({0xAB}), {{Op::bits, 8, 0xAB}, {Op::bits, 0, 0}}, none, 8},
      {"ue codes 0, 1, 2, 3", bytes({0xA6, 0x40}), {{Op::ue, 30, 0}, {Op::ue, 30, 1}, {Op::ue, 30, 2}, {Op::ue, 30, 3}}, none, 12},
      {"se codes 1, -1, 2, -2", bytes({0x4C, 0x85, 0x00}), {{Op::se, 30, 1}, {Op::se, 30, -1}, {Op::se, 30, 2}, {Op::se, 30, -2}}, none, 16},
      {"ue of 30 leading zeros", packed({{0, 30}, {1, 1}, {0x3FFFFFFF, 30}, {0, 3}}), {{Op::ue, 30, 2'147'483'646}}, none, 61},
      {"ue of 31 leading zeros over the limit", packed({{0, 31}, {1, 1}, {0, 32}}), {{Op::ue, 30, 0}}, invalid, 31},
      {"ue of 31 leading zeros within a limit of 31", packed({{0, 31}, {1, 1}, {0x7FFFFFFF, 31}, {0, 1}}), {{Op::ue, 31, 4'294'967'294}}, none, 63},
      {"ue of 15 leading zeros within a limit of 15", packed({{0, 15}, {1, 1}, {0, 15}, {0, 1}}), {{Op::ue, 15, 32767}}, none, 31},
      {"ue of 16 leading zeros over a limit of 15", packed({{0, 16}, {1, 1}, {0, 16}, {0, 7}}), {{Op::ue, 15, 0}}, invalid, 16},
      {"ue whose suffix is cut off", bytes({0x00, 0x01}), {{Op::ue, 30, 0}}, exhausted, 16},
      {"ue of zeros to the end", bytes({0x00}), {{Op::ue, 30, 0}}, exhausted, 8},
      {"align moves to the byte boundary once", bytes({0xFF, 0x80}), {{Op::bits, 3, 7}, {Op::align}, {Op::align}, {Op::bits, 1, 1}}, none, 9},
      {"align at the end stays there", bytes({0xFF}), {{Op::bits, 5, 31}, {Op::align}, {Op::align}}, none, 8},
      {"read after aligning to the end", bytes({0xFF}), {{Op::bits, 5, 31}, {Op::align}, {Op::bits, 1, 0}}, exhausted, 8},
      {"skip to the end", bytes({0xFF, 0x01}), {{Op::skip, 15}, {Op::bits, 1, 1}}, none, 16},
      {"skip past the end moves nothing", bytes({0xFF}), {{Op::skip, 9}}, exhausted, 0},
      {"empty input", Bytes{}, {{Op::bits, 0, 0}, {Op::align}, {Op::bits, 1, 0}}, exhausted, 0},
  };
  for (const auto& c : cases) {
    bitstream::BitReader reader(c.input);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // Skip and align leave this at 0, the default expectation. The signed 64-bit type holds
      // negative se values as well as the largest ue value in the table, 4294967294.
      std::int64_t value = 0;
      switch (step.op) {
        case Op::bits: value = reader.bits(static_cast<unsigned>(step.argument)); break;
        case Op::ue: value = reader.ue(static_cast<unsigned>(step.argument)); break;
        case Op::se: value = reader.se(static_cast<unsigned>(step.argument)); break;
        case Op::skip: reader.skip(step.argument); break;
        case Op::align: reader.align(); break;
      }
      EXPECT_EQ(value, step.expected) << c.name << ", step " << i;
    }
    // Checked once after all the steps, because the first failure must survive the reads that
    // follow it.
    EXPECT_EQ(reader.failure(), c.failure) << c.name;
    EXPECT_EQ(reader.failed(), c.failure != bitstream::BitReadFailure::none) << c.name;
    EXPECT_EQ(reader.position(), c.position) << c.name;
    // Position and remaining must add up to the input's length in bits, after a failure too.
    EXPECT_EQ(reader.remaining(), c.input.size() * 8 - c.position) << c.name;
  }
}

TEST(BitReader, FailureHandlerRunsOnceAtTheFirstFailure) {
  // Static, so the handler can count its calls without capturing anything.
  static int calls = 0;
  const Bytes input = bytes({0x80});
  bitstream::BitReader reader(input, 0, [](bitstream::BitReadFailure failure) {
    ++calls;
    if (failure == bitstream::BitReadFailure::exhausted) throw std::runtime_error("short");
  });
  EXPECT_TRUE(reader.flag());
  // The flag used one of the eight bits, so a read of eight finds seven. The handler's exception
  // leaves through the read itself.
  EXPECT_THROW(reader.bits(8), std::runtime_error);
  // The reader is still failed, yet this read returns 0 instead of throwing, because the handler
  // has already had its one call.
  EXPECT_EQ(reader.bits(8), 0U);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reader.position(), 1U);
  // A start beyond the end fails at once.
  EXPECT_THROW(bitstream::BitReader(input, 9, [](bitstream::BitReadFailure) { throw std::runtime_error("start"); }),
               std::runtime_error);
}

TEST(BitWriter, WritesFieldsCodesAndCopiesMostSignificantBitFirst) {
  const Bytes source = bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x56});
  // Starting at bit 4 drops the leading 0xD, so the copy begins with the nibble 0xE and the source
  // is not byte aligned.
  bitstream::BitReader from(source, 4);
  bitstream::BitWriter writer;
  writer.bits(0b101, 3);
  writer.ue(4);           // 00101
  writer.copy(from, 44);  // 0xEADBEEF1234
  writer.align_zero();
  writer.align_zero();
  // The fields take 3 + 5 + 44 = 52 bits and the first alignment adds four. The second finds a
  // byte boundary and adds nothing.
  EXPECT_EQ(writer.size(), 56U);
  EXPECT_EQ(from.position(), 48U);
  // 101 00101, the 44 copied bits, then four padding zeros.
  EXPECT_EQ(writer.bytes(), bytes({0xA5, 0xEA, 0xDB, 0xEE, 0xF1, 0x23, 0x40}));

  // A copy longer than the source fails the reader and writes nothing.
  writer.copy(from, 9);
  // The source has 56 bits and 48 were read, so a copy of nine asks for one more than is left. The
  // unchanged size shows that the eight available bits were not written either.
  EXPECT_EQ(from.failure(), bitstream::BitReadFailure::exhausted);
  EXPECT_EQ(writer.size(), 56U);
  // 64-bit fields.
  bitstream::BitWriter wide;
  wide.bits(0x0123456789ABCDEFULL, 64);
  // After a full 64-bit field this bit starts the ninth byte at its top, hence 0x80.
  wide.bits(1, 1);
  EXPECT_EQ(wide.take(), bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x80}));
}

}  // namespace
}  // namespace veltrane::media
