#include "media/foundation/bitstream/mp4_boxes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/media/foundation/bitstream_test_support.h"

namespace veltrane::media::bitstream::mp4 {
namespace {

using test::bytes;
using test::Bytes;
using test::concat;

// Type and payload size of each box, or empty when the split is refused.
using Boxes = std::vector<std::pair<std::uint32_t, std::size_t>>;
using Shape = std::optional<Boxes>;

Shape shape_of(const Bytes& range) {
  try {
    Boxes out;
    for (const bitstream::mp4::Box& box : bitstream::mp4::split_boxes(range))
      out.emplace_back(box.type, box.payload.size());
    return out;
  } catch (const bitstream::mp4::FormatError&) {
    return std::nullopt;
  }
}

Bytes box(std::uint32_t size, const char* type, std::size_t payload) {
  Bytes out = bytes({int(size >> 24), int((size >> 16) & 0xFF), int((size >> 8) & 0xFF), int(size & 0xFF)});
  out.insert(out.end(), type, type + 4);
  out.resize(out.size() + payload, 0xAB);
  return out;
}

TEST(Mp4Boxes, SplitsAPayloadOrRefusesIt) {
  const auto free = bitstream::mp4::fourcc("free");
  const auto moov = bitstream::mp4::fourcc("moov");
  const Bytes large_header = bytes({0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 20});
  const Bytes large_to_end = bytes({0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    Bytes range;
    Shape expected;
  };
  const std::vector<Case> cases = {
      {"empty", Bytes{}, Shape{Boxes{}}},
      {"two boxes", concat({box(10, "free", 2), box(8, "moov", 0)}), Shape{Boxes{{free, 2}, {moov, 0}}}},
      {"size 0 runs to the end", concat({box(8, "free", 0), box(0, "moov", 5)}), Shape{Boxes{{free, 0}, {moov, 5}}}},
      {"64-bit size", concat({large_header, bytes({1, 2, 3, 4})}), Shape{Boxes{{moov, 4}}}},
      {"64-bit size 0 runs to the end", concat({large_to_end, bytes({1, 2})}), Shape{Boxes{{moov, 2}}}},
      {"64-bit size below its header", concat({bytes({0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 15})}), std::nullopt},
      {"64-bit size cut off", bytes({0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0}), std::nullopt},
      {"size below the header", box(7, "free", 0), std::nullopt},
      {"size past the range", box(12, "free", 3), std::nullopt},
      {"bytes after the last box", concat({box(8, "free", 0), bytes({0, 0, 0})}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_of(c.range), c.expected) << c.name;

  Bytes many;
  for (std::size_t i = 0; i <= bitstream::mp4::max_boxes; ++i) {
    const Bytes one = box(8, "free", 0);
    many.insert(many.end(), one.begin(), one.end());
  }
  EXPECT_EQ(shape_of(many), std::nullopt) << "more boxes than a list may hold";
}

TEST(Mp4Boxes, FindsBoxesByTypeAndChecksFullBoxVersions) {
  const Bytes range = concat({box(12, "free", 4), box(9, "moov", 1), box(8, "free", 0)});
  const auto list = bitstream::mp4::split_boxes(range);
  EXPECT_EQ(bitstream::mp4::count_of(list, bitstream::mp4::fourcc("free")), 2U);
  EXPECT_EQ(bitstream::mp4::required_box(list, bitstream::mp4::fourcc("moov")).size(), 1U);
  EXPECT_THROW(bitstream::mp4::required_box(list, bitstream::mp4::fourcc("free")), bitstream::mp4::FormatError);
  EXPECT_THROW(bitstream::mp4::required_box(list, bitstream::mp4::fourcc("mdat")), bitstream::mp4::FormatError);
  EXPECT_EQ(bitstream::mp4::optional_box(list, bitstream::mp4::fourcc("mdat")), nullptr);
  EXPECT_THROW(bitstream::mp4::optional_box(list, bitstream::mp4::fourcc("free")), bitstream::mp4::FormatError);
  EXPECT_NO_THROW(bitstream::mp4::require_absent(list, bitstream::mp4::fourcc("mdat")));
  EXPECT_THROW(bitstream::mp4::require_absent(list, bitstream::mp4::fourcc("moov")), bitstream::mp4::FormatError);

  EXPECT_EQ(bitstream::mp4::version_zero_or_one(bytes({1, 0, 0, 0})), 1U);
  EXPECT_THROW(bitstream::mp4::version_zero_or_one(bytes({2, 0, 0, 0})), bitstream::mp4::FormatError);
  EXPECT_THROW(bitstream::mp4::version_zero_or_one(bytes({0, 0, 0, 1})), bitstream::mp4::FormatError);
  EXPECT_THROW(bitstream::mp4::version_zero_or_one(bytes({0, 0, 0})), bitstream::mp4::FormatError);
  EXPECT_NO_THROW(bitstream::mp4::require_version_zero(bytes({0, 0, 0, 0})));
  EXPECT_THROW(bitstream::mp4::require_version_zero(bytes({1, 0, 0, 0})), bitstream::mp4::FormatError);
  EXPECT_EQ(bitstream::mp4::u64(bytes({0, 0, 0, 0, 0, 0, 1, 2, 3}), 1), 0x10203U);
  EXPECT_THROW(bitstream::mp4::u32(bytes({1, 2, 3}), 0), bitstream::mp4::FormatError);
}

}  // namespace
}  // namespace veltrane::media::bitstream::mp4
