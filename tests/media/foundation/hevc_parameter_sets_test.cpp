/*
 * Checks how HEVC parameter sets are identified, reduced to the ones in force and picked out of
 * packets. Each unit maps to a key of type, layer and id; the effective set keeps the last unit
 * for a key and writes the result in key order. The tables pair accepted input with close variants
 * that must be refused, since a damaged configuration yields no value instead of a partial one.
 * Most inputs come from the shared unit builders, and raw bytes are used where a builder could not
 * produce the defect.
 */
#include "media/foundation/bitstream/hevc_parameter_sets.h"

#include <gtest/gtest.h>

#include "tests/media/foundation/bitstream_test_support.h"
#include "tests/media/foundation/hevc_test_units.h"

namespace veltrane::media {
namespace {

using bitstream::hevc_parameter_detail::parameter_id;
using test::BitWriter;
using test::bytes;
using test::Bytes;
using test::concat;
using namespace test::hevc;

// Layer and id take six bits each, so comparing keys sorts by type, then layer, then id. PPS 0
// gives 34 << 12 = 139264 on layer 0 and 139328 on layer 1.
constexpr std::uint32_t key(unsigned type, unsigned layer, unsigned id) { return (type << 12) | (layer << 6) | id; }

TEST(HevcParameterId, IdentifiesVpsSpsAndPps) {
  struct Case {
    const char* name;
    Bytes unit;
    std::optional<std::uint32_t> expected;
  };
  // SPS with three sub-layers, both sub-layer flags set on each (id read after
  // 4 flag bits, 12 reserved bits and 2 x (88 + 8) sub-layer bits).
  BitWriter layered;
  // The 3-bit value 2 means three sub-layers, of which two carry flags. 0xF sets the profile and
  // level flag of both, so 2 x 96 bits lie before the id 7.
  layered.bits(0, 4).bits(2, 3).bits(1, 1).bits(0, 96).bits(0xF, 4).bits(0, 12).bits(0, 2 * 96).ue(7).trailing();
  // The same with only the level flags set.
  BitWriter levels;
  // 0x5 is binary 0101: profile absent and level present, twice. Just 2 x 8 bits then precede the
  // id 9.
  levels.bits(0, 4).bits(2, 3).bits(1, 1).bits(0, 96).bits(0x5, 4).bits(0, 12).bits(0, 2 * 8).ue(9).trailing();
  const Bytes sps5 = sps(5, 0);
  // The limits are 63 for a PPS id and 15 for an SPS id. In "pps cut off" 0x01 is seven zeros and
  // a one, which calls for seven more bits that are not there. "pps layer 32" uses 0x45 because
  // the lowest bit of the first byte is the top bit of the layer.
  const std::vector<Case> cases = {
      {"pps 0", bytes({0x44, 0x01, 0x80}), key(34, 0, 0)},
      {"pps 63", BitWriter().ue(63).trailing().nal({0x44, 0x01}), key(34, 0, 63)},
      {"pps 64", BitWriter().ue(64).trailing().nal({0x44, 0x01}), std::nullopt},
      {"pps code of 16 zeros", bytes({0x44, 0x01, 0x00, 0x00, 0x80}), std::nullopt},
      {"pps cut off", bytes({0x44, 0x01, 0x01}), std::nullopt},
      {"pps layer 1", bytes({0x44, 0x09, 0x80}), key(34, 1, 0)},
      {"pps layer 32", bytes({0x45, 0x01, 0x80}), key(34, 32, 0)},
      {"vps 3", bytes({0x40, 0x01, 0x3C}), key(32, 0, 3)},
      {"sps 5", sps(5, 0), key(33, 0, 5)},
      {"sps 16", sps(16, 0), std::nullopt},
      {"sps sub-layers with profiles", layered.nal({0x42, 0x01}), key(33, 0, 7)},
      {"sps sub-layers with levels", levels.nal({0x42, 0x01}), key(33, 0, 9)},
      {"sps cut off", Bytes(sps5.begin(), sps5.begin() + 10), std::nullopt},
      {"temporal id 0", bytes({0x44, 0x00, 0x80}), std::nullopt},
      {"forbidden bit", bytes({0xC4, 0x01, 0x80}), std::nullopt},
      {"two bytes", bytes({0x44, 0x01}), std::nullopt},
      {"slice", bytes({0x26, 0x01, 0xAF}), std::nullopt},
      {"sei", bytes({0x4E, 0x01, 0x05}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parameter_id(c.unit), c.expected) << c.name;
  }
}

TEST(HevcEffectiveParameterSets, KeepsTheLastSetOfEachKeyInKeyOrder) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<Bytes> annexb;
    // Counts sets displaced by different content: sps(0, 1) followed by sps(0, 2) gives 1, while
    // an exact repeat gives 0.
    std::uint64_t replaced;
  };
  const Bytes sei = bytes({0x4E, 0x01, 0x05, 0x01, 0xAA, 0x80});
  const Bytes slice = bytes({0x26, 0x01, 0xAF, 0x10});
  // SEI units are kept but move behind the parameter sets, and slices are dropped. One malformed
  // unit or framing error rejects the whole input, even when a good VPS stands before it.
  const std::vector<Case> cases = {
      {"hvcc", hvcc({vps(0), sps(0, 1), pps(0, 1)}), annexb({vps(0), sps(0, 1), pps(0, 1)}), 0},
      {"hvcc without arrays", hvcc({}), std::nullopt, 0},
      {"hvcc with a trailing byte", concat({hvcc({vps(0), sps(0, 1), pps(0, 1)}), bytes({0})}), std::nullopt, 0},
      {"hvcc entry of the wrong type", hvcc_raw({{33, {pps(0, 1)}}}), std::nullopt, 0},
      // Its units go behind start codes, where this one would split in two.
      {"hvcc unit holding a start code", hvcc_raw({{32, {bytes({0x40, 0x01, 0x0C, 0x00, 0x00, 0x01, 0xFF})}}}),
       std::nullopt, 0},
      {"sps replaced", annexb({vps(0), sps(0, 1), pps(0, 1), sps(0, 2)}), annexb({vps(0), sps(0, 2), pps(0, 1)}), 1},
      {"sps repeated", annexb({vps(0), sps(0, 1), sps(0, 1), pps(0, 1)}), annexb({vps(0), sps(0, 1), pps(0, 1)}), 0},
      {"key order", annexb({pps(1, 1), pps(0, 1), sps(0, 1), vps(0)}), annexb({vps(0), sps(0, 1), pps(0, 1), pps(1, 1)}), 0},
      {"sei after parameter sets, slices dropped", annexb({sei, vps(0), slice, pps(0, 1)}), annexb({vps(0), pps(0, 1), sei}), 0},
      {"slices only", annexb({slice}), std::nullopt, 0},
      {"stray leading zero", concat({bytes({0}), annexb({vps(0)})}), std::nullopt, 0},
      {"three-byte start code", concat({bytes({0, 0, 1}), vps(0)}), annexb({vps(0)}), 0},
      {"leading garbage", concat({bytes({0x22}), annexb({vps(0)})}), std::nullopt, 0},
      {"one-byte unit", concat({annexb({vps(0)}), bytes({0, 0, 1, 0x40})}), std::nullopt, 0},
      {"start code at the end", concat({annexb({vps(0)}), bytes({0, 0, 1})}), std::nullopt, 0},
      {"unreadable pps id", annexb({vps(0), bytes({0x44, 0x01, 0x00, 0x00, 0x80})}), std::nullopt, 0},
      {"two bytes", bytes({0, 1}), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto result = bitstream::hevc_effective_parameter_sets(c.input);
    ASSERT_EQ(result.has_value(), c.annexb.has_value()) << c.name;
    if (!result) continue;
    EXPECT_EQ(result->annexb, *c.annexb) << c.name;
    EXPECT_EQ(result->replaced, c.replaced) << c.name;
  }
}

TEST(HevcVisitUnits, HandsOverParameterSetsOfWellFramedPackets) {
  struct Case {
    const char* name;
    Bytes data;
    // Zero selects start codes; 1, 2 and 4 are widths of the length field in bytes.
    std::uint64_t length_size;
    bool framed;
    // Counts callback calls, which are made for parameter sets and not for slices: VPS, SPS and
    // slice give 2.
    std::size_t visited;
  };
  const Bytes slice = bytes({0x26, 0x01, 0xAF});
  // A unit needs at least its two-byte header, so a length of 1 is refused. So are two leftover
  // bytes where a four-byte field should start, and empty data.
  const std::vector<Case> cases = {
      {"annex-b", annexb({vps(0), sps(0, 1), slice}), 0, true, 2},
      {"annex-b one-byte unit", concat({annexb({slice}), bytes({0, 0, 1, 0x26})}), 0, false, 0},
      {"length 4", prefixed({pps(0, 1), slice}, 4), 4, true, 1},
      {"length 1", prefixed({pps(0, 1), slice}, 1), 1, true, 1},
      {"length below 2", concat({prefixed({slice}, 2), bytes({0, 1, 0x26})}), 2, false, 0},
      {"length beyond data", bytes({0, 0, 0, 9, 0x26, 0x01}), 4, false, 0},
      {"short tail", concat({prefixed({slice}, 4), bytes({0, 0})}), 4, false, 0},
      {"length size 5", prefixed({slice}, 4), 5, false, 0},
      {"empty", Bytes{}, 4, false, 0},
  };
  for (const auto& c : cases) {
    std::size_t visited = 0;
    const bool framed = bitstream::hevc_transport_detail::visit_units(
        c.data, c.length_size, [&](std::span<const std::uint8_t>) { ++visited; });
    EXPECT_EQ(framed, c.framed) << c.name;
    // The count is not compared for refused packets, so the table leaves open whether the callback
    // runs before the defect is found.
    if (c.framed) {
      EXPECT_EQ(visited, c.visited) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane::media
