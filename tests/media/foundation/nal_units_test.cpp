#include "media/foundation/bitstream/nal_units.h"

#include <gtest/gtest.h>

#include "tests/media/foundation/bitstream_test_support.h"

namespace veltrane::media {
namespace {

using test::bytes;
using test::Bytes;

struct AnnexbCase {
  const char* name;
  Bytes input;
  std::optional<bitstream::NalUnitBytesList> expected;
};

TEST(AnnexbUnits, SplitsOrRefusesByTheStrictRules) {
  const std::vector<AnnexbCase> cases = {
      {"three-byte start code", bytes({0, 0, 1, 0x65, 0xAA}), bitstream::NalUnitBytesList{bytes({0x65, 0xAA})}},
      {"extra leading zeros", bytes({0, 0, 0, 0, 1, 0x65}), bitstream::NalUnitBytesList{bytes({0x65})}},
      {"byte before start code", bytes({1, 0, 0, 1, 0x65}), std::nullopt},
      {"garbage before start code", bytes({0, 0x22, 0, 0, 1, 0x65}), std::nullopt},
      {"two units, four-byte code", bytes({0, 0, 1, 0x65, 0, 0, 0, 1, 0x41, 0x01}),
       bitstream::NalUnitBytesList{bytes({0x65}), bytes({0x41, 0x01})}},
      {"trailing zeros dropped", bytes({0, 0, 1, 0x65, 0, 0}), bitstream::NalUnitBytesList{bytes({0x65})}},
      {"empty first unit", bytes({0, 0, 1, 0, 0, 1, 0x65}), std::nullopt},
      {"start code alone", bytes({0, 0, 1}), std::nullopt},
      {"four-byte start code alone", bytes({0, 0, 0, 1}), std::nullopt},
      {"start code at the end", bytes({0, 0, 1, 0x65, 0, 0, 1}), std::nullopt},
      {"unit of zeros only", bytes({0, 0, 1, 0x65, 0, 0, 1, 0, 0}), std::nullopt},
      {"emulation prevention kept", bytes({0, 0, 1, 0x65, 0, 0, 3, 1}),
       bitstream::NalUnitBytesList{bytes({0x65, 0, 0, 3, 1})}},
      {"emulation prevention at the end", bytes({0, 0, 1, 0x65, 0, 0, 3}),
       bitstream::NalUnitBytesList{bytes({0x65, 0, 0, 3})}},
      {"no start code", bytes({0x65, 0x88}), std::nullopt},
      {"zeros only", bytes({0, 0, 0}), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitstream::annexb_units(c.input), c.expected) << c.name;
  }
}

struct LengthCase {
  const char* name;
  Bytes input;
  std::uint64_t length_size;
  std::optional<bitstream::NalUnitBytesList> expected;
};

TEST(LengthPrefixedUnits, SplitsOnlyExactSequences) {
  const std::vector<LengthCase> cases = {
      {"one unit", bytes({0, 0, 0, 2, 0xAA, 0xBB}), 4, bitstream::NalUnitBytesList{bytes({0xAA, 0xBB})}},
      {"stray trailing byte", bytes({0, 0, 0, 2, 0xAA, 0xBB, 0}), 4, std::nullopt},
      {"zero length", bytes({0, 0, 0, 0, 0, 0, 0, 1, 0xAA}), 4, std::nullopt},
      {"length beyond data", bytes({0, 0, 0, 3, 0xAA, 0xBB}), 4, std::nullopt},
      {"huge length", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xAA}), 4, std::nullopt},
      {"length size 0", bytes({1, 0xAA}), 0, std::nullopt},
      {"length size 5", bytes({0, 0, 0, 0, 1, 0xAA}), 5, std::nullopt},
      {"empty", Bytes{}, 4, std::nullopt},
      {"one-byte fields", bytes({1, 0x65, 2, 0x41, 0x9A}), 1,
       bitstream::NalUnitBytesList{bytes({0x65}), bytes({0x41, 0x9A})}},
      {"two-byte fields", bytes({0, 1, 0x65, 0, 1, 0x41}), 2,
       bitstream::NalUnitBytesList{bytes({0x65}), bytes({0x41})}},
      {"three-byte fields", bytes({0, 0, 2, 0x65, 0x88}), 3, bitstream::NalUnitBytesList{bytes({0x65, 0x88})}},
      {"short field at the end", bytes({0, 1, 0x65, 0}), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitstream::length_prefixed_units(c.input, c.length_size), c.expected) << c.name;
  }
}

TEST(AnnexbUnits, SplitsRealEncoderOutputLikeTheLengthPrefixedForm) {
  test::ScratchFolder folder;
  const Bytes stream =
      test::encode_elementary_stream(folder, "x264", 10, "-c:v libx264 -x264-params aud=1", "h264");
  ASSERT_FALSE(stream.empty());
  const auto units = bitstream::annexb_units(stream);
  ASSERT_TRUE(units);
  ASSERT_GT(units->size(), 10U);
  EXPECT_EQ((*units)[0][0] & 0x1F, 9);  // access unit delimiter first
  Bytes prefixed;
  for (const auto& unit : *units) {
    const auto size = unit.size();
    prefixed.insert(prefixed.end(), {static_cast<std::uint8_t>(size >> 24),
                                     static_cast<std::uint8_t>(size >> 16),
                                     static_cast<std::uint8_t>(size >> 8),
                                     static_cast<std::uint8_t>(size)});
    prefixed.insert(prefixed.end(), unit.begin(), unit.end());
  }
  EXPECT_EQ(bitstream::length_prefixed_units(prefixed, 4), units);
  // Every cut-short prefix of a real stream is either refused or split without
  // reading past its end (the sanitizer build checks the latter).
  for (std::size_t size = 0; size < 200 && size < stream.size(); ++size) {
    (void)bitstream::annexb_units(std::span(stream).first(size));
    (void)bitstream::length_prefixed_units(std::span(prefixed).first(size), 4);
  }
}

}  // namespace
}  // namespace veltrane::media
