#include "media/boundary/hevc_metadata_nal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using veltrane::media::make_hevc_prefix_sei_t35;
using Bytes = std::vector<std::uint8_t>;

TEST(HevcPrefixSeiT35, EmptyPayloadGivesHeaderOnlyMessage) {
  EXPECT_EQ(make_hevc_prefix_sei_t35({}),
            (Bytes{0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0x04, 0x06, 0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04, 0x80}));
}

TEST(HevcPrefixSeiT35, PayloadSizeCodedWithFfBytes) {
  struct Case {
    std::size_t serialized;
    Bytes size_bytes;
  };
  const Case cases[] = {
      {248, {0xFE}},              // payload 254
      {249, {0xFF, 0x00}},        // payload 255
      {250, {0xFF, 0x01}},        // payload 256
      {504, {0xFF, 0xFF, 0x00}},  // payload 510
  };
  for (const auto& c : cases) {
    Bytes input(c.serialized, 0x11);
    Bytes nal = make_hevc_prefix_sei_t35(input);
    ASSERT_GT(nal.size(), 7 + c.size_bytes.size());
    EXPECT_EQ(Bytes(nal.begin() + 7, nal.begin() + 7 + static_cast<long>(c.size_bytes.size())), c.size_bytes)
        << c.serialized;
    EXPECT_EQ(nal.size(), 7 + c.size_bytes.size() + 6 + c.serialized + 1) << c.serialized;
    EXPECT_EQ(nal[7 + c.size_bytes.size()], 0xB5);
    EXPECT_EQ(nal.back(), 0x80);
  }
}

TEST(HevcPrefixSeiT35, EmulationPreventionInPayloadOnly) {
  struct Case {
    Bytes input;
    Bytes escaped;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x05, 0x00, 0x02}, {0x00, 0x05, 0x00, 0x02}},
      {{0x00, 0x00}, {0x00, 0x00}},  // trailing zeros before the stop byte 80 stay as they are
  };
  for (const auto& c : cases) {
    Bytes nal = make_hevc_prefix_sei_t35(c.input);
    // The size byte counts the unescaped payload.
    EXPECT_EQ(nal[7], 6 + c.input.size());
    Bytes body(nal.begin() + 14, nal.end() - 1);
    EXPECT_EQ(body, c.escaped);
    EXPECT_EQ(nal.back(), 0x80);
  }
}

}  // namespace
