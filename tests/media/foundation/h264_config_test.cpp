/*
 * Checks the H.264 configuration helpers against hand-built bytes first and against libx264 output
 * last. The small builders wrap the same SPS and PPS as an avcC record or as Annex-B, so a test
 * can feed one set of units through either framing and compare the results. The closing test joins
 * the pieces: it splits an encoded stream into access units, looks for recovery points and
 * compares the stream's parameter sets with the record a muxer writes.
 */
#include "media/foundation/bitstream/h264_config.h"

#include <gtest/gtest.h>

#include "tests/media/foundation/bitstream_test_support.h"

namespace veltrane::media {
namespace {

using test::bytes;
using test::Bytes;
using test::concat;

// Constants at namespace scope are initialized in the order written, so sps and pps have to stay
// above avcc, which copies their bytes.
const Bytes sps = bytes({0x67, 0x64, 0x00, 0x0A, 0xAC});
const Bytes pps = bytes({0x68, 0xEE, 0x3C, 0x80});

// Writes the length as two big-endian bytes before the unit, the form avcC uses for its parameter
// sets; the five-byte sps becomes 00 05 67 64 00 0A AC.
Bytes entry(const Bytes& unit) {
  return concat({bytes({static_cast<int>(unit.size() >> 8), static_cast<int>(unit.size() & 0xFF)}), unit});
}

// The record's version, profile, compatibility and level bytes, then 0xFF, whose low two bits give
// a NAL length size of 3 + 1 = 4 bytes. In the byte after these, 0xE1, the low five bits are the
// SPS count, here 1.
const Bytes avcc_header = bytes({0x01, 0x64, 0x00, 0x0A, 0xFF});
const Bytes avcc = concat({avcc_header, bytes({0xE1}), entry(sps), bytes({1}), entry(pps)});

Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) out = concat({out, bytes({0, 0, 0, 1}), unit});
  return out;
}

TEST(H264ConfigUnits, ReadsAvccRecordsAndAnnexbExtradata) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<bitstream::NalUnitBytesList> expected;
  };
  // Header 0x6D has type 13, an SPS extension. The block that carries it ends its four fixed bytes
  // with a count, so FD F8 F8 00 is complete while FD F8 F8 is refused.
  const Bytes ext = bytes({0x6D, 0x01});
  const std::vector<Case> cases = {
      {"no units", bytes({0x01, 0x64, 0x00, 0x28, 0xFF, 0xE0, 0x00}), std::nullopt},
      {"sps and pps", avcc, bitstream::NalUnitBytesList{sps, pps}},
      {"stray byte", concat({avcc, bytes({0})}), std::nullopt},
      {"extension block with zero count", concat({avcc, bytes({0xFD, 0xF8, 0xF8, 0x00})}),
       bitstream::NalUnitBytesList{sps, pps}},
      {"extension block with one unit", concat({avcc, bytes({0xFD, 0xF8, 0xF8, 0x01}), entry(ext)}),
       bitstream::NalUnitBytesList{sps, pps, ext}},
      {"short extension block", concat({avcc, bytes({0xFD, 0xF8, 0xF8})}), std::nullopt},
      {"pps only", concat({avcc_header, bytes({0xE0, 0x01}), entry(pps)}), bitstream::NalUnitBytesList{pps}},
      {"pps count missing", concat({avcc_header, bytes({0xE1}), entry(sps)}), std::nullopt},
      {"zero-length entry", concat({avcc_header, bytes({0xE1, 0x00, 0x00, 0x00})}), std::nullopt},
      {"entry beyond record", concat({avcc_header, bytes({0xE1, 0x00, 0x09, 0x67, 0x64})}), std::nullopt},
      {"length cut off", concat({avcc_header, bytes({0xE1, 0x00})}), std::nullopt},
      {"six bytes", bytes({0x01, 0x64, 0x00, 0x0A, 0xFF, 0xE1}), std::nullopt},
      {"annex-b", annexb({sps, pps}), bitstream::NalUnitBytesList{sps, pps}},
      {"not annex-b, version 2", bytes({0x02, 0x00, 0x00, 0x01, 0x67}), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitstream::h264_config_units(c.input), c.expected) << c.name;
  }
}

TEST(H264MatroskaPayload, ReframesAnnexbAndKeepsOtherData) {
  EXPECT_EQ(bitstream::h264_matroska_payload(bytes({0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65, 0x88})),
            bytes({0, 0, 0, 2, 0x09, 0x10, 0, 0, 0, 2, 0x65, 0x88}));
  // The first four bytes read as length 2, not as a start code, so the data has to come back
  // unchanged.
  const Bytes prefixed = bytes({0, 0, 0, 2, 0x09, 0x10, 0, 0, 0, 2, 0x65, 0x88});
  EXPECT_EQ(bitstream::h264_matroska_payload(prefixed), prefixed);
  EXPECT_EQ(bitstream::h264_matroska_payload(Bytes{}), Bytes{});
}

// A different order of the same sets still matches, while an added SEI unit, a changed PPS byte or
// a missing PPS does not.
TEST(H264ConfigEquivalent, ComparesParameterSetsWhateverTheFraming) {
  const Bytes other_pps = bytes({0x68, 0xEE, 0x3C, 0x81});
  EXPECT_TRUE(bitstream::h264_config_equivalent(avcc, annexb({sps, pps})));
  EXPECT_TRUE(bitstream::h264_config_equivalent(avcc, annexb({pps, sps})));
  EXPECT_FALSE(bitstream::h264_config_equivalent(avcc, annexb({sps, pps, bytes({0x06, 0x05, 0x01, 0x80})})));
  EXPECT_FALSE(bitstream::h264_config_equivalent(avcc, annexb({sps, other_pps})));
  EXPECT_FALSE(bitstream::h264_config_equivalent(avcc, annexb({sps})));
  EXPECT_FALSE(bitstream::h264_config_equivalent(avcc, Bytes{}));
  // avcC header bytes take no part.
  Bytes other_level = avcc;
  other_level[3] = 0x28;
  EXPECT_TRUE(bitstream::h264_config_equivalent(avcc, other_level));
}

// Slice headers of type 1 with ue(first_mb_in_slice) then ue(slice_type).
const Bytes i_slice = bytes({0x21, 0x88, 0x80});     // first_mb 0, slice_type 7 (0001000)
const Bytes i_slice_2 = bytes({0x21, 0xB8, 0x40});   // first_mb 0, slice_type 2 (011)
const Bytes p_slice = bytes({0x21, 0x9A, 0x40});     // first_mb 0, slice_type 5 (00110)
const Bytes late_slice = bytes({0x21, 0x4E, 0x40});  // first_mb 1 (010), slice_type 2
const Bytes idr_slice = bytes({0x25, 0x88, 0x80});
// SEI recovery point (type 6, size 1): recovery_frame_cnt 0, exact_match 1.
const Bytes recovery_zero = bytes({0x06, 0x06, 0x01, 0xC4, 0x80});
const Bytes recovery_one = bytes({0x06, 0x06, 0x01, 0x48, 0x80});           // recovery_frame_cnt 1
const Bytes recovery_slice_groups = bytes({0x06, 0x06, 0x01, 0x98, 0x80});  // changing_slice_group_idc 3

TEST(H264ZeroRecoveryPoint, NeedsAnISliceAndARecoveryPointOfZero) {
  struct Case {
    const char* name;
    bitstream::NalUnitBytesList units;
    bool expected;
  };
  // A forbidden bit or an empty unit turns the answer to false even after a valid SEI and slice.
  // In the emulation-prevention case the 03 after 00 00 must be dropped first; if it were kept,
  // the three-byte payload would end early and the next message would read as type 1, size 6,
  // running past the unit.
  const std::vector<Case> cases = {
      {"sei then i slice", {recovery_zero, i_slice}, true},
      {"slice type 2", {recovery_zero, i_slice_2}, true},
      {"sei after slice", {i_slice, recovery_zero}, true},
      {"other sei messages first", {bytes({0x06, 0x05, 0x02, 0xAA, 0xBB, 0x06, 0x01, 0xC4, 0x80}), i_slice}, true},
      {"emulation prevention in sei", {bytes({0x06, 0x05, 0x03, 0x00, 0x00, 0x03, 0x01, 0x06, 0x01, 0xC4, 0x80}), i_slice}, true},
      {"p slice", {recovery_zero, p_slice}, false},
      {"first_mb not 0", {recovery_zero, late_slice}, false},
      {"only the first slice counts", {recovery_zero, p_slice, i_slice}, false},
      {"recovery_frame_cnt 1", {recovery_one, i_slice}, false},
      {"changing slice groups", {recovery_slice_groups, i_slice}, false},
      {"idr only", {recovery_zero, idr_slice}, false},
      {"no sei", {i_slice}, false},
      {"payload beyond unit", {bytes({0x06, 0x06, 0x05, 0xC4, 0x80}), i_slice}, false},
      {"zero payload size", {bytes({0x06, 0x05, 0x00, 0x80}), recovery_zero, i_slice}, false},
      {"sei cut in size", {bytes({0x06, 0x06, 0xFF}), recovery_zero, i_slice}, false},
      {"sei header only", {bytes({0x06}), recovery_zero, i_slice}, true},
      {"slice header byte only", {recovery_zero, bytes({0x21}), i_slice}, false},
      {"slice code too long", {recovery_zero, bytes({0x21, 0, 0, 0, 0, 1})}, false},
      {"forbidden bit", {recovery_zero, i_slice, bytes({0x81})}, false},
      {"empty unit", {recovery_zero, i_slice, Bytes{}}, false},
      {"empty list", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitstream::h264_zero_recovery_point(c.units), c.expected) << c.name;
  }
}

TEST(H264Config, FollowsRealX264Output) {
  test::ScratchFolder folder;
  const Bytes stream = test::encode_elementary_stream(
      folder, "open_gop", 30,
      "-c:v libx264 -x264-params keyint=10:open-gop=1:aud=1:scenecut=0:bframes=2:b-adapt=0", "h264");
  ASSERT_FALSE(stream.empty());
  const auto access_units = test::split_at_delimiters(stream, false);
  ASSERT_EQ(access_units.size(), 30U);

  // Open GOP: the IDR opens the stream; every later I picture carries a recovery point of 0.
  std::vector<std::size_t> recovery_points;
  bitstream::NalUnitBytesList parameter_sets;
  for (std::size_t i = 0; i < access_units.size(); ++i) {
    const auto units = bitstream::annexb_units(access_units[i]);
    ASSERT_TRUE(units);
    if (bitstream::h264_zero_recovery_point(*units)) recovery_points.push_back(i);
    if (i == 0) {
      for (const auto& unit : *units) {
        // The low five bits of the header byte are the unit type: 7 is an SPS and 8 a PPS.
        if ((unit[0] & 0x1F) == 7 || (unit[0] & 0x1F) == 8) parameter_sets.push_back(unit);
      }
    }
  }
  EXPECT_EQ(recovery_points.size(), 2U);
  ASSERT_EQ(parameter_sets.size(), 2U);

  // The avcC record the MP4 muxer writes for the stream names the same parameter sets.
  const Bytes avcc_record = test::configuration_record(folder, "open_gop", stream, "h264", "avcC");
  ASSERT_FALSE(avcc_record.empty());
  EXPECT_EQ(bitstream::h264_config_units(avcc_record), parameter_sets);
  EXPECT_TRUE(bitstream::h264_config_equivalent(avcc_record, annexb({parameter_sets[1], parameter_sets[0]})));

  // Splitting the payload by 4-byte lengths has to give the same units as the Annex-B split. The
  // loop above already proved that the latter has a value, so two empty results can't pass as
  // equal.
  const Bytes payload = bitstream::h264_matroska_payload(access_units[1]);
  EXPECT_EQ(bitstream::length_prefixed_units(payload, 4), bitstream::annexb_units(access_units[1]));
}

}  // namespace
}  // namespace veltrane::media
