/*
 * Checks how an Annex B buffer is cut into NAL units and how each unit is classed for H.264 and
 * HEVC. The expected cuts come from three sides: the foundation's own splitter, a table of edge
 * cases, and a slow byte-by-byte scan run on pseudo-random buffers. Later tests cover the type
 * classes, the reuse of one inventory for a second buffer and the exact JSON report. In all of
 * them a unit's offset points at its header byte, just after the start code, and its size runs up
 * to the next start code or the end of the buffer.
 */
#include "media/index/nal_inventory.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/foundation/bitstream/nal_units.h"

namespace veltrane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plain copy of the fields under test, with a defaulted operator== so that whole lists can be
// compared in one expectation. Table rows fill it by position, so the order of the members
// matters.
struct Unit {
  std::uint64_t offset, size;
  std::uint32_t type;
  bool parameter_set, sei, random_access, rpu;
  friend bool operator==(const Unit&, const Unit&) = default;
};

std::vector<Unit> units_of(const index::NalInventory& inventory) {
  std::vector<Unit> out;
  for (const index::NalUnit& u : inventory.nal_units) {
    out.push_back({u.offset, u.size, u.type, u.parameter_set, u.sei, u.random_access, u.dolby_vision_rpu});
  }
  return out;
}

// The inventory and the foundation's unit splitter see the same units of a
// well-formed buffer (and the two headers live together in one file).
TEST(NalInventory, AgreesWithTheUnitSplitter) {
  // Three units, at offsets 4, 9 and 14, each 2 bytes long. No unit ends in zero bytes, so there
  // is no question of which side extra zeros belong to.
  const Bytes bytes{0, 0, 0, 1, 0x67, 0x11, 0, 0, 1, 0x68, 0xAA, 0, 0, 1, 0x65, 0x88};
  const index::NalInventory inventory = index::inventory_annex_b(index::Codec::h264, bytes);
  const auto split = bitstream::annexb_units(bytes);
  // The loop below dereferences split and indexes both lists by one counter, so a missing result
  // or different lengths must end the test here.
  ASSERT_TRUE(split);
  ASSERT_EQ(inventory.nal_units.size(), split->size());
  for (std::size_t i = 0; i < split->size(); ++i) {
    const index::NalUnit& unit = inventory.nal_units[i];
    const bitstream::NalUnitBytes expected((*split)[i]);
    EXPECT_EQ(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(unit.offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(unit.offset + unit.size)),
              expected);
  }
}

TEST(NalInventory, ScanTable) {
  struct Case {
    const char* name;
    index::Codec codec;
    Bytes bytes;
    std::vector<Unit> units;
  };
  // Each row gives the units as offset, size, type and the four class flags. The search for the
  // end of a unit starts one byte after its header: in the back-to-back case the unit begins at 3,
  // the zeros at 3 and 4 do not close it, and it runs to the start code at 8. In the long zero run
  // the last three zeros and the 1 form a four-byte start code, so the two zeros before it stay in
  // the unit, giving size 4.
  const Case cases[] = {
      {"empty", index::Codec::h264, {}, {}},
      {"two bytes", index::Codec::h264, {0, 0}, {}},
      {"no start code", index::Codec::h264, {0, 0, 0, 5, 0x65, 1, 2, 3, 4}, {}},
      {"four-byte start code, last unit runs to the end",
       index::Codec::h264,
       {0, 0, 0, 1, 0x67, 0x11, 0x22, 0x33},
       {{4, 4, 7, true, false, false, false}}},
      {"leading bytes skipped",
       index::Codec::h264,
       {9, 9, 0, 0, 1, 0x68, 0xAA},
       {{5, 2, 8, true, false, false, false}}},
      {"start code at the end makes no unit",
       index::Codec::h264,
       {0, 0, 1, 0x65, 0x88, 0, 0, 1},
       {{3, 2, 5, false, false, true, false}}},
      {"header byte only",
       index::Codec::h264,
       {0, 0, 1, 0x06, 0, 0, 1, 0x41},
       {{3, 1, 6, false, true, false, false}, {7, 1, 1, false, false, false, false}}},
      {"back-to-back start codes",
       index::Codec::h264,
       {0, 0, 1, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9A},
       {{3, 5, 0, false, false, false, false}, {11, 2, 1, false, false, false, false}}},
      {"long zero run stays in the previous unit",
       index::Codec::h264,
       {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 0, 0, 1, 0x65},
       {{3, 4, 9, false, false, false, false}, {11, 1, 5, false, false, true, false}}},
      {"emulation prevention is payload",
       index::Codec::h264,
       {0, 0, 1, 0x41, 0, 0, 3, 1, 0x22},
       {{3, 6, 1, false, false, false, false}}},
      {"h264 types 13 and 15 are not parameter sets",
       index::Codec::h264,
       {0, 0, 1, 0x0D, 0, 0, 1, 0x0F},
       {{3, 1, 13, false, false, false, false}, {7, 1, 15, false, false, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const index::NalInventory inventory = index::inventory_annex_b(c.codec, c.bytes);
    EXPECT_EQ(inventory.codec, c.codec);
    EXPECT_EQ(inventory.input_bytes, c.bytes.size());
    EXPECT_EQ(units_of(inventory), c.units);
  }
}

// The scan as a plain byte-by-byte walk, to check the fast search on many
// small buffers full of zero runs and start codes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> reference_scan(const Bytes& b) {
  // Returns the length of the start code at p, or 0 if there is none. The two forms cannot both
  // match, since the third byte is 1 in one and 0 in the other. The length is checked before any
  // byte is read.
  auto prefix = [&](std::size_t p) -> std::size_t {
    if (p + 3 <= b.size() && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return 3;
    if (p + 4 <= b.size() && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1) return 4;
    return 0;
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> units;
  if (b.size() < 3) return units;
  std::size_t p = 0;
  while (p + 3 <= b.size()) {
    while (prefix(p) == 0) {
      // Fewer than four bytes are left and they are no start code, so none can follow. This also
      // keeps p + 3 within the buffer after the increment.
      if (p + 4 > b.size()) return units;
      ++p;
    }
    const std::size_t s = p + prefix(p);
    // A start code that ends the buffer has no header byte after it and makes no unit.
    if (s >= b.size()) return units;
    std::size_t end = b.size();
    // Begins after the header byte, so a unit has at least one byte. Going upwards finds the
    // four-byte form before the three-byte one inside it, so its first zero goes to the start code
    // and not to the unit.
    for (std::size_t q = s + 1; q + 3 <= b.size(); ++q) {
      if (prefix(q) != 0) {
        end = q;
        break;
      }
    }
    units.emplace_back(s, end - s);
    // Stays on the start code that was found instead of stepping over it, so the next round reads
    // its length again.
    p = end;
  }
  return units;
}

TEST(NalInventory, MatchesByteByByteScanOnRandomBuffers) {
  // A fixed seed gives the same buffers on every run, so the round number in a failure is enough
  // to find the case again.
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  // Half of the entries are zero and one is 1, which makes start codes and long zero runs common
  // in buffers of at most 39 bytes.
  const std::uint8_t alphabet[] = {0, 0, 0, 0, 1, 3, 0x65, 0x41};
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes(next() % 40);
    // The shift skips the low bits, which repeat after very few steps in a generator of this kind;
    // taken alone, the lowest three would cycle every 8 calls.
    for (auto& byte : bytes) byte = alphabet[(next() >> 16) % 8];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const index::NalUnit& unit : index::inventory_annex_b(index::Codec::h264, bytes).nal_units)
      got.emplace_back(unit.offset, unit.size);
    ASSERT_EQ(got, reference_scan(bytes)) << "round " << round;
  }
}

TEST(NalInventory, HevcTypeClasses) {
  struct Case {
    std::uint32_t type;
    bool parameter_set, sei, random_access, rpu;
  };
  // The types lie on and beside the edges of each class: 16 to 23 are random access, 32 to 34
  // parameter sets, 39 and 40 SEI, and 62 alone is the RPU.
  const Case cases[] = {
      {1, false, false, false, false},  {8, false, false, false, false},  {15, false, false, false, false},
      {16, false, false, true, false},  {19, false, false, true, false},  {21, false, false, true, false},
      {23, false, false, true, false},  {24, false, false, false, false}, {32, true, false, false, false},
      {33, true, false, false, false},  {34, true, false, false, false},  {35, false, false, false, false},
      {39, false, true, false, false},  {40, false, true, false, false},  {41, false, false, false, false},
      {47, false, false, false, false}, {48, false, false, false, false}, {62, false, false, false, true},
      {63, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The second header byte and the forbidden bit are not examined.
    const Bytes bytes = {0, 0, 0, 1, static_cast<std::uint8_t>(0x80 | (c.type << 1) | 1), 0xFF, 0x42};
    // The type is bits 1 to 6 of the first byte. Type 19 is written as 0xA7, and (0xA7 >> 1) & 63
    // gives 19 again despite the set top and bottom bits.
    const index::NalInventory inventory = index::inventory_annex_b(index::Codec::hevc, bytes);
    ASSERT_EQ(inventory.nal_units.size(), 1u);
    EXPECT_EQ(units_of(inventory)[0], (Unit{4, 3, c.type, c.parameter_set, c.sei, c.random_access, c.rpu}));
  }
}

TEST(NalInventory, SameBytesAsBothCodecsDifferOnlyInClasses) {
  const Bytes bytes = {0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x77, 0, 0, 1, 0x26, 0x01, 0xAF};
  const auto h264 = units_of(index::inventory_annex_b(index::Codec::h264, bytes));
  const auto hevc = units_of(index::inventory_annex_b(index::Codec::hevc, bytes));
  ASSERT_EQ(h264.size(), 3u);
  ASSERT_EQ(hevc.size(), 3u);
  // HEVC takes the type from (byte >> 1) & 63, so 0x40, 0x42 and 0x26 give 32, 33 and 19. H.264
  // takes the low five bits of the same bytes and gets 0, 2 and 6. The cuts depend on start codes
  // alone and must be equal.
  const std::uint32_t hevc_types[] = {32, 33, 19};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h264[i].offset, hevc[i].offset);
    EXPECT_EQ(h264[i].size, hevc[i].size);
    EXPECT_EQ(hevc[i].type, hevc_types[i]);
  }
  EXPECT_TRUE(hevc[2].random_access);
  EXPECT_FALSE(h264[2].random_access);  // 0x26 & 31 = 6: SEI for H.264
  EXPECT_TRUE(h264[2].sei);
}

TEST(NalInventory, ReusedInventoryIsReset) {
  index::NalInventory inventory;
  index::inventory_annex_b_into(inventory, index::Codec::hevc, Bytes{0, 0, 1, 0x40, 1, 0, 0, 1, 0x26, 1});
  EXPECT_EQ(inventory.nal_units.size(), 2u);
  // The second buffer has fewer units and another codec, so a unit, codec or byte count left from
  // the first call would show up below.
  index::inventory_annex_b_into(inventory, index::Codec::h264, Bytes{0, 0, 1, 0x65, 1});
  EXPECT_EQ(inventory.codec, index::Codec::h264);
  EXPECT_EQ(inventory.input_bytes, 5u);
  EXPECT_EQ(units_of(inventory), (std::vector<Unit>{{3, 2, 5, false, false, true, false}}));
}

TEST(NalInventory, ReportText) {
  // Compared as one whole string, which fixes the order of the keys and the spacing too. An empty
  // inventory still writes every summary count and an empty list.
  EXPECT_EQ(to_json(index::inventory_annex_b(index::Codec::hevc, Bytes{0, 0})),
            R"({"schema":"metadata-lab-report-v1","codec":"hevc","input_bytes":2,"summary":{"nal_units":0,)"
            R"("parameter_sets":0,"sei_units":0,"random_access_units":0,"dolby_vision_rpu_units":0},"nal_units":[]})");
  const Bytes bytes = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(
      to_json(index::inventory_annex_b(index::Codec::h264, bytes)),
      R"({"schema":"metadata-lab-report-v1","codec":"h264","input_bytes":16,"summary":{"nal_units":3,)"
      R"("parameter_sets":1,"sei_units":1,"random_access_units":1,"dolby_vision_rpu_units":0},"nal_units":[)"
      R"({"offset":4,"size":2,"type":7,"parameter_set":true,"sei":false,"random_access":false,"dolby_vision_rpu":false},)"
      R"({"offset":9,"size":2,"type":6,"parameter_set":false,"sei":true,"random_access":false,"dolby_vision_rpu":false},)"
      R"({"offset":14,"size":2,"type":5,"parameter_set":false,"sei":false,"random_access":true,"dolby_vision_rpu":false}]})");
}

}  // namespace
}  // namespace veltrane::media
