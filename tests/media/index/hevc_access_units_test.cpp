/*
 * Checks how an HEVC Annex B byte stream is split into units and how those are grouped into access
 * units, one per picture. Small streams are built from unit lists or raw bytes, indexed, and
 * compared with expected byte ranges, counts and flags, both as structs and through the JSON
 * report. The file scanner must then give the same result as the in-memory one, whatever the piece
 * size. The last test shortens a file during its scan through a process-wide read hook, which has
 * to be removed again afterwards.
 */
#include "media/index/hevc_access_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/hevc_access_unit_json.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// HEVC unit types used below.
constexpr std::uint32_t trail_r = 1, bla_w_lp = 16, idr_w_radl = 19, idr_n_lp = 20, cra = 21, reserved_irap = 22,
                        vps = 32, sps = 33, pps = 34, aud = 35, prefix_sei = 39, rpu = 62;

// A unit: two-byte header, then (for slices) the byte whose top bit is
// first_slice_segment_in_pic_flag, then one payload byte.
struct Nal {
  std::uint32_t type;
  bool first_slice = false;
};

Nal first(std::uint32_t type) { return {type, true}; }
Nal more(std::uint32_t type) { return {type, false}; }

// Expected access unit, by positions in the case's unit list.
struct Expected {
  // Both positions are inclusive. They become byte offsets through Stream::offsets and
  // Stream::ends, so a case need not spell out byte positions.
  std::size_t first_unit, last_unit;
  std::uint64_t nal_count;
  bool random_access;
  std::uint64_t rpu_count;
  std::uint32_t random_access_nal_type;
  bool closed;
  std::uint32_t vcl_nal_type;
};

struct Stream {
  Bytes bytes;
  std::vector<std::uint64_t> offsets, ends;
};

// Each unit takes eight bytes, a four-byte start code and four of its own, so unit i spans 8i + 4
// to 8i + 8. Offsets point past the start code, and ends are exclusive.
Stream annex_b(const std::vector<Nal>& units) {
  Stream stream;
  for (const Nal& unit : units) {
    stream.bytes.insert(stream.bytes.end(), {0, 0, 0, 1});
    stream.offsets.push_back(stream.bytes.size());
    // The type sits in bits 1 to 6 of the first header byte, so IDR_W_RADL, 19, is written as
    // 0x26. The second byte holds layer 0 and the lowest temporal layer.
    stream.bytes.push_back(static_cast<std::uint8_t>(unit.type << 1));
    stream.bytes.push_back(1);
    // Units that are not slices get this byte too. It is 0x40 for them, as they are made with
    // more(), so the top bit is set only for units made with first().
    stream.bytes.push_back(unit.first_slice ? 0x80 : 0x40);
    stream.bytes.push_back(0xAA);
    stream.ends.push_back(stream.bytes.size());
  }
  return stream;
}

TEST(HevcAccessUnits, GroupingTable) {
  struct Case {
    const char* name;
    std::vector<Nal> units;
    std::vector<Expected> access_units;
  };
  // A slice with its first-slice bit set opens an access unit, and what follows joins it until the
  // next such slice. Units before the first opening are dropped. vcl_nal_type keeps the type of
  // the opening slice, while random_access_nal_type and closed follow the latest random-access
  // slice: a CRA followed by an IDR slice gives vcl type 21, random-access type 19 and closed
  // true.
  const Case cases[] = {
      {"parameter sets and SEI before an IDR are counted nowhere",
       {more(vps), more(sps), more(pps), more(prefix_sei), first(idr_w_radl)},
       {{4, 4, 1, true, 0, idr_w_radl, true, idr_w_radl}}},
      {"CRA is open", {first(cra)}, {{0, 0, 1, true, 0, cra, false, cra}}},
      {"IDR_N_LP and BLA are closed, a reserved IRAP type is open",
       {first(idr_n_lp), first(bla_w_lp), first(reserved_irap)},
       {{0, 0, 1, true, 0, idr_n_lp, true, idr_n_lp},
        {1, 1, 1, true, 0, bla_w_lp, true, bla_w_lp},
        {2, 2, 1, true, 0, reserved_irap, false, reserved_irap}}},
      {"two slices make one picture", {first(idr_w_radl), more(idr_w_radl)},
       {{0, 1, 2, true, 0, idr_w_radl, true, idr_w_radl}}},
      {"parameter sets before the second picture belong to the first",
       {first(idr_w_radl), more(aud), more(vps), more(sps), more(pps), first(trail_r)},
       {{0, 4, 5, true, 0, idr_w_radl, true, idr_w_radl}, {5, 5, 1, false, 0, 0, false, trail_r}}},
      {"RPU after the slices", {first(trail_r), more(trail_r), more(rpu), first(trail_r), more(rpu)},
       {{0, 2, 3, false, 1, 0, false, trail_r}, {3, 4, 2, false, 1, 0, false, trail_r}}},
      {"trailing picture", {first(trail_r)}, {{0, 0, 1, false, 0, 0, false, trail_r}}},
      {"a later random-access slice overrides", {first(cra), more(idr_w_radl)},
       {{0, 1, 2, true, 0, idr_w_radl, true, cra}}},
      {"random access joined by a later slice", {first(trail_r), more(cra)}, {{0, 1, 2, true, 0, cra, false, trail_r}}},
      {"slices before the first picture are counted nowhere", {more(trail_r), more(cra), more(rpu), first(trail_r)},
       {{3, 3, 1, false, 0, 0, false, trail_r}}},
      {"no first slice at all", {more(vps), more(idr_w_radl), more(trail_r)}, {}},
  };
  for (const Case& c : cases) {
    const Stream stream = annex_b(c.units);
    // The variable has the same name as the namespace, yet index:: still finds the namespace in
    // the lines below, because lookup before :: ignores variables.
    const index::HevcAccessUnitIndex index = index::index_hevc_annex_b(stream.bytes);
    EXPECT_EQ(index.input_bytes, stream.bytes.size()) << c.name;
    std::vector<index::HevcAccessUnit> expected;
    for (const Expected& e : c.access_units) {
      expected.push_back({stream.offsets[e.first_unit], stream.ends[e.last_unit], e.nal_count, e.random_access,
                          e.rpu_count, e.random_access_nal_type, e.closed, e.vcl_nal_type});
    }
    EXPECT_EQ(index.access_units, expected) << c.name;
    // Reading the report back must give the same values, so a field that is lost or altered in the
    // JSON shows up here for each grouping case.
    EXPECT_EQ(test::parse_hevc_access_units(index.to_json()), expected) << c.name;
  }
}

// Byte layouts the scanner splits in unusual places.
TEST(HevcAccessUnits, RawByteTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<index::HevcAccessUnit> access_units;
  };
  // In a plain unit the flag is read at offset + 2. After a three-byte start code the unit begins
  // at 3, so the flag is byte 5: a five-byte buffer gives no access unit, and a six-byte one gives
  // the range 3 to 6. In the last case the flag would be byte 3 + 5 = 8 of an eight-byte buffer,
  // so nothing is opened.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no start code", {0x26, 0x01, 0x80, 0x00, 0x26, 0x01, 0x80}, {}},
      {"slice header ends the buffer", {0, 0, 1, 0x26, 0x01}, {}},
      {"first-slice byte present", {0, 0, 1, 0x26, 0x01, 0x80}, {{3, 6, 1, true, 0, 19, true, 19}}},
      // The unit after a start code is a lone zero byte followed by a four-byte
      // start code: its flag is read after that code, at offset + 6.
      {"unit opening with a four-byte start code", {0, 0, 1, 0, 0, 0, 1, 0x26, 0x01, 0x80},
       {{3, 4, 1, false, 0, 0, false, 0}, {7, 10, 1, true, 0, 19, true, 19}}},
      // Three-byte form: the scanner keeps the inner start code inside the unit
      // (type 0); its flag is read at offset + 5.
      {"unit opening with a three-byte start code", {0, 0, 1, 0, 0, 1, 0x26, 0x01, 0x80},
       {{3, 9, 1, false, 0, 0, false, 0}}},
      {"inner start code with the flag byte past the end", {0, 0, 1, 0, 0, 1, 0x26, 0x01}, {}},
  };
  for (const Case& c : cases) {
    const index::HevcAccessUnitIndex index = index::index_hevc_annex_b(c.bytes);
    EXPECT_EQ(index.input_bytes, c.bytes.size()) << c.name;
    EXPECT_EQ(index.access_units, c.access_units) << c.name;
  }
}

TEST(HevcAccessUnits, ReportText) {
  EXPECT_EQ(index::index_hevc_annex_b({}).to_json(),
            "{\"schema\":\"hevc-access-unit-index-v2\",\"input_bytes\":0,\"access_units\":[]}");
  // Three units make 24 bytes. The CRA at 4 to 8 and the RPU at 12 to 16 form one access unit from
  // 4 to 16, so its range includes the start code between them. The index key is the position in
  // the list and has no field in the struct.
  const Stream stream = annex_b({first(cra), more(rpu), first(trail_r)});
  EXPECT_EQ(index::index_hevc_annex_b(stream.bytes).to_json(),
            "{\"schema\":\"hevc-access-unit-index-v2\",\"input_bytes\":24,\"access_units\":["
            "{\"index\":0,\"first_nal_offset\":4,\"last_nal_end\":16,\"nal_count\":2,\"random_access\":true,"
            "\"rpu_count\":1,\"random_access_nal_type\":21,\"closed_random_access\":false,\"vcl_nal_type\":21},"
            "{\"index\":1,\"first_nal_offset\":20,\"last_nal_end\":24,\"nal_count\":1,\"random_access\":false,"
            "\"rpu_count\":0,\"random_access_nal_type\":0,\"closed_random_access\":false,\"vcl_nal_type\":1}]}");
}

TEST(HevcAccessUnits, ReusedUnitListGivesTheSameIndex) {
  index::NalInventory units;
  const Stream big = annex_b({first(idr_w_radl), more(trail_r), first(trail_r)});
  const Stream small = annex_b({first(cra)});
  // The larger stream goes first so that the list already holds three units when the one-unit
  // stream is scanned. Leftover units would add pictures to the second result.
  EXPECT_EQ(index::index_hevc_annex_b(big.bytes, units).access_units.size(), 2u);
  EXPECT_EQ(index::index_hevc_annex_b(small.bytes, units).access_units,
            index::index_hevc_annex_b(small.bytes).access_units);
}

// The units of an inventory as comparable values.
std::vector<std::vector<std::uint64_t>> unit_values(const index::NalInventory& inventory) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const index::NalUnit& u : inventory.nal_units) {
    // A field added to NalUnit has to be added here as well, or the piecewise comparison below
    // will not notice a difference in it.
    out.push_back({u.offset, u.size, u.type, u.parameter_set, u.sei, u.random_access, u.dolby_vision_rpu});
  }
  return out;
}

// A file read forward in pieces gives what the whole buffer gives, wherever
// the pieces split a start code or a unit's first bytes: random streams of
// zero runs, start codes and slice headers, read in pieces of 16 to 40 bytes.
TEST(HevcAccessUnits, FileReadInPiecesAgreesWithTheWholeBuffer) {
  const test::ScratchFolder dir;
  std::uint32_t state = 2024;
  // The fixed seed and the wrapping 32-bit arithmetic give the same streams on each run, so a
  // reported round can be repeated.
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  // The zeros are repeated to make start codes and zero runs frequent. 0x26, 0x02 and 0x7C are the
  // first header bytes of types 19, 1 and 62, and 0x80 and 0x40 are flag bytes with the top bit
  // set and clear.
  const std::uint8_t alphabet[] = {0, 0, 0, 0, 1, 0x26, 0x02, 0x01, 0x80, 0x40, 0x7C};
  for (int round = 0; round < 200; ++round) {
    std::string bytes(next() % 160, '\0');
    // The low bits of such a generator repeat after short cycles, so the choice is taken from the
    // upper half.
    for (char& byte : bytes) byte = static_cast<char>(alphabet[(next() >> 16) % sizeof(alphabet)]);
    const std::filesystem::path path = dir.write("stream.hevc", bytes);
    const auto file = platform::ReadOnlyFile::open(path);
    ASSERT_TRUE(file);
    const std::span<const std::uint8_t> buffer(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto whole = unit_values(index::inventory_annex_b(index::Codec::hevc, buffer));
    const auto access_units = index::index_hevc_annex_b(buffer).access_units;
    // The sizes are not all multiples of one another, so piece borders fall at different points of
    // the same start code or header.
    for (const std::size_t piece : {16, 17, 23, 40}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", pieces of " + std::to_string(piece));
      index::NalInventory read;
      const auto scanned = index::scan_annex_b_file(
          *file, index::Codec::hevc,
          [&](const index::NalUnit& unit, std::span<const std::uint8_t>) { read.nal_units.push_back(unit); }, piece);
      // The scan reports how many bytes it covered, and an empty result would fail here too. A
      // zero-length stream is among the possible inputs and must report 0.
      ASSERT_EQ(scanned, bytes.size());
      EXPECT_EQ(unit_values(read), whole);
      const auto indexed = index::index_hevc_annex_b_file(*file, piece);
      ASSERT_TRUE(indexed);
      EXPECT_EQ(indexed->input_bytes, bytes.size());
      EXPECT_EQ(indexed->access_units, access_units);
    }
    // EXPECT failures do not end the test, so this stops after the first bad round and avoids
    // repeating the same fault up to 200 times.
    if (HasFailure()) break;
  }
}

// A file cut to half between two reads of its scan ends the scan at the cut:
// the bytes it still has, indexed, and no fault on the ones it lost.
TEST(HevcAccessUnits, FileCutShortWhileReadEndsTheScanThere) {
  const test::ScratchFolder dir;
  std::vector<Nal> units;
  // One slice per picture gives 64 pictures of eight bytes, 512 in total. Half of that is 256,
  // which falls exactly between units, so 32 whole pictures remain.
  for (int picture = 0; picture < 64; ++picture) units.push_back(first(picture % 8 == 0 ? idr_w_radl : trail_r));
  const Stream stream = annex_b(units);
  const std::filesystem::path path =
      dir.write("stream.hevc", std::string(stream.bytes.begin(), stream.bytes.end()));
  const auto file = platform::ReadOnlyFile::open(path);
  ASSERT_TRUE(file);
  int reads = 0;
  platform::set_file_read_hook([&](int) {
    // The hook counts reads and shortens the file at the second one, after the scan has already
    // started on the full length.
    if (++reads == 2) std::filesystem::resize_file(path, stream.bytes.size() / 2);
  });
  // Pieces of 64 bytes are far smaller than the 512-byte file, so the scan needs several reads and
  // the cut lands in the middle of it.
  const auto indexed = index::index_hevc_annex_b_file(*file, 64);
  // Removed before the first assertion, since a failing ASSERT returns at once and would leave a
  // hook that refers to this function's dead locals.
  platform::set_file_read_hook({});
  ASSERT_TRUE(indexed);
  // The count must be the 256 bytes really read, not the 512 the file had when it was opened.
  EXPECT_EQ(indexed->input_bytes, stream.bytes.size() / 2);
  const std::span<const std::uint8_t> kept(stream.bytes.data(), stream.bytes.size() / 2);
  EXPECT_EQ(indexed->access_units, index::index_hevc_annex_b(kept).access_units);
}

}  // namespace
}  // namespace veltrane::media
