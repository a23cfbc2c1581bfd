/*
 * Tests raising max_num_reorder_frames inside an SPS, first on lone units and then on whole
 * buffers in avcC, Annex-B or length-prefixed framing. Expected bytes come from the same SPS
 * builder with that one field changed, so an equal result shows the rest was carried over bit for
 * bit. Cases that expect no result mark inputs the rewrite refuses instead of changing in part.
 * The last test rewrites an x264 stream, compares FFmpeg's field trace before and after, and
 * requires the decoded pictures to stay the same.
 */
#include "media/foundation/bitstream/h264_reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/media/foundation/bitstream_test_support.h"

namespace veltrane::media {
namespace {

using test::BitWriter;
using test::bytes;
using test::Bytes;
using test::concat;

struct VuiShape {
  std::uint32_t profile = 100;
  bool vui = true;
  bool bitstream_restriction = true;
  bool nal_hrd = false;
  bool vcl_hrd = false;
  // One less than the number of entries write_hrd emits; 31, for 32 entries, is the highest valid
  // value.
  std::uint32_t cpb_cnt_minus1 = 1;
  // With n here, ue codes 2^n - 1 as n zeros, a 1 and n more zeros, so 16 gives 33 bits that are
  // nearly all zero, whereas 1 gives 010.
  std::uint32_t mv_length = 16;
  // In a valid SPS this stays at or below dec_buffering, which in turn may not exceed 16.
  std::uint32_t reorder = 2;
  std::uint32_t dec_buffering = 4;
  std::uint32_t extra_trailing_bits = 0;  // appended after the alignment
  bool stop_bit = true;
};

void write_hrd(BitWriter& w, std::uint32_t cpb_cnt_minus1) {
  w.ue(cpb_cnt_minus1).bits(0x4A, 8);
  for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) w.ue(1000 + i).ue(2000 + i).bits(i & 1, 1);
  w.bits(0x5A5A5, 20);
}

Bytes sps_unit(const VuiShape& s) {
  BitWriter w;
  w.bits(s.profile, 8).bits(0, 8).bits(30, 8).ue(0);
  if (s.profile == 100) w.ue(1).ue(0).ue(0).bits(0, 1).bits(0, 1);
  w.ue(2).ue(0).ue(2);                          // frame_num, poc type 0 and its lsb width
  w.ue(4).bits(0, 1).ue(3).ue(3).bits(1, 1);    // refs, gaps, size, frame_mbs_only
  w.bits(1, 1).bits(1, 1).ue(0).ue(2).ue(0).ue(2);  // direct_8x8, cropping
  w.bits(s.vui, 1);
  if (s.vui) {
    // Ratio code 255 announces an explicit aspect ratio; the two 16-bit numbers are present
    // because of it.
    w.bits(1, 1).bits(255, 8).bits(1, 16).bits(1, 16);  // aspect ratio with sar
    w.bits(1, 1).bits(1, 1);                            // overscan
    w.bits(1, 1).bits(5, 3).bits(0, 1).bits(1, 1).bits(0x010101, 24);
    w.bits(1, 1).ue(0).ue(0);                           // chroma location
    w.bits(1, 1).bits(1, 32).bits(50, 32).bits(1, 1);   // timing
    w.bits(s.nal_hrd, 1);
    if (s.nal_hrd) write_hrd(w, s.cpb_cnt_minus1);
    w.bits(s.vcl_hrd, 1);
    if (s.vcl_hrd) write_hrd(w, s.cpb_cnt_minus1);
    if (s.nal_hrd || s.vcl_hrd) w.bits(0, 1);
    w.bits(0, 1).bits(s.bitstream_restriction, 1);
    if (s.bitstream_restriction) {
      // Long mv-length codes surround the reorder code with zero bits, so the
      // rewrite has to place emulation-prevention bytes anew.
      w.bits(1, 1).ue(0).ue(0).ue((1U << s.mv_length) - 1).ue((1U << s.mv_length) - 1);
      // These are the last two codes before the stop bit. Going from 2 to 3 turns 011 into 00100,
      // two bits longer, so dec_buffering and the trailing bits move and the final bytes have to
      // be aligned afresh.
      w.ue(s.reorder).ue(s.dec_buffering);
    }
  }
  // Without a stop bit the last 1 in the unit belongs to dec_buffering, whose default 4 is coded
  // 00101, and just zeros follow it.
  if (s.stop_bit) {
    w.trailing();
  } else {
    while (w.size() % 8 != 0) w.bits(0, 1);
    w.bits(0, 8);
  }
  // The width is 8 * 0 for a zero value, so nothing is written; 0x10 adds one byte with a set bit
  // behind the aligned stop bit.
  w.bits(s.extra_trailing_bits, 8 * (s.extra_trailing_bits != 0));
  return w.nal({0x67});
}

// A depth at or below the coded value returns the SPS unchanged, and one above
// max_dec_frame_buffering is refused, since that field is not raised to make room. An SPS without
// the reorder field is refused even at depth 0, and so is one whose reorder value already exceeds
// its buffering, though depth 1 asks for no change.
TEST(H264ReorderSps, RaisesOnlyMaxNumReorderFrames) {
  const VuiShape base;
  struct Case {
    const char* name;
    VuiShape shape;
    std::uint32_t depth;
    std::optional<Bytes> expected;
  };
  auto with = [](VuiShape s, auto change) {
    change(s);
    return s;
  };
  const VuiShape hrd = with(base, [](VuiShape& s) { s.nal_hrd = s.vcl_hrd = true; s.cpb_cnt_minus1 = 31; });
  const std::vector<Case> cases = {
      {"depth 1 kept", base, 1, sps_unit(base)},
      {"depth 2 kept", base, 2, sps_unit(base)},
      {"depth 3", base, 3, sps_unit(with(base, [](VuiShape& s) { s.reorder = 3; }))},
      {"depth 4", base, 4, sps_unit(with(base, [](VuiShape& s) { s.reorder = 4; }))},
      {"beyond max_dec_frame_buffering", base, 5, std::nullopt},
      {"depth 17", with(base, [](VuiShape& s) { s.dec_buffering = 16; }), 17, std::nullopt},
      {"depth 16", with(base, [](VuiShape& s) { s.dec_buffering = 16; }), 16,
       sps_unit(with(base, [](VuiShape& s) { s.dec_buffering = 16; s.reorder = 16; }))},
      {"short mv codes", with(base, [](VuiShape& s) { s.mv_length = 1; s.reorder = 0; }), 1,
       sps_unit(with(base, [](VuiShape& s) { s.mv_length = 1; s.reorder = 1; }))},
      {"both hrd structures", hrd, 3, sps_unit(with(hrd, [](VuiShape& s) { s.reorder = 3; }))},
      {"invalid hrd", with(base, [](VuiShape& s) { s.nal_hrd = true; s.cpb_cnt_minus1 = 32; }), 3, std::nullopt},
      {"baseline profile", with(base, [](VuiShape& s) { s.profile = 66; }), 3,
       sps_unit(with(base, [](VuiShape& s) { s.profile = 66; s.reorder = 3; }))},
      {"no vui", with(base, [](VuiShape& s) { s.vui = false; }), 3, std::nullopt},
      {"no vui, depth 0", with(base, [](VuiShape& s) { s.vui = false; }), 0, std::nullopt},
      {"no bitstream restriction", with(base, [](VuiShape& s) { s.bitstream_restriction = false; }), 1, std::nullopt},
      {"no bitstream restriction, depth 0", with(base, [](VuiShape& s) { s.bitstream_restriction = false; }), 0,
       std::nullopt},
      {"reorder above buffering", with(base, [](VuiShape& s) { s.reorder = 5; }), 1, std::nullopt},
      {"buffering above 16", with(base, [](VuiShape& s) { s.dec_buffering = 17; }), 3, std::nullopt},
      {"bit after stop bit", with(base, [](VuiShape& s) { s.extra_trailing_bits = 0x10; }), 3, std::nullopt},
      {"stop bit missing", with(base, [](VuiShape& s) { s.stop_bit = false; }), 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitstream::h264_reorder_sps(sps_unit(c.shape), c.depth), c.expected) << c.name;
  }
  const Bytes sps = sps_unit(base);
  EXPECT_FALSE(bitstream::h264_reorder_sps(Bytes{}, 3));
  EXPECT_FALSE(bitstream::h264_reorder_sps(concat({bytes({0x68}), Bytes(sps.begin() + 1, sps.end())}), 3));
  // The last byte holds the stop bit, so every shorter prefix lacks it and has to be refused.
  for (std::size_t size = 1; size < sps.size(); ++size) {
    EXPECT_FALSE(bitstream::h264_reorder_sps(std::span(sps).first(size), 3)) << size;
  }
  // The rewrite re-applies emulation prevention: the zero runs around the new code
  // need it, and none of 00 00 00..03 remains unprotected.
  const auto rewritten = bitstream::h264_reorder_sps(sps, 3);
  ASSERT_TRUE(rewritten);
  const auto three = std::count(rewritten->begin(), rewritten->end(), 0x03);
  EXPECT_GT(three, 0);
  // After two zero bytes, a value below 3 would form a start code or another sequence that a NAL
  // unit may not contain. Writing the bound as i + 2 avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 2 < rewritten->size(); ++i) {
    if ((*rewritten)[i] == 0 && (*rewritten)[i + 1] == 0) {
      EXPECT_GE((*rewritten)[i + 2], 0x03) << i;
    }
  }
}

Bytes entry(const Bytes& unit) {
  return concat({bytes({static_cast<int>(unit.size() >> 8), static_cast<int>(unit.size() & 0xFF)}), unit});
}

Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) out = concat({out, bytes({0, 0, 0, 1}), unit});
  return out;
}

Bytes prefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    const auto n = unit.size();
    out = concat({out, bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF),
                              static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)}),
                  unit});
  }
  return out;
}

// An unchanged Annex-B buffer keeps its 3-byte start codes, while a rewritten one comes back with
// 4-byte codes. One SPS that can't be raised makes the whole buffer fail; a buffer with no SPS
// passes as it is. Depth 0 hands back even bytes that form no valid record.
TEST(H264ReorderData, RewritesEverySpsInItsFraming) {
  const VuiShape base;
  VuiShape raised = base;
  raised.reorder = 3;
  VuiShape other = base;
  // Shorter codes give the second SPS another size, so the avcC case fails if one length or one
  // rewritten unit is used for both.
  other.mv_length = 1;
  VuiShape other_raised = other;
  other_raised.reorder = 3;
  const Bytes sps = sps_unit(base);
  const Bytes new_sps = sps_unit(raised);
  const Bytes pps = bytes({0x68, 0xEE, 0x3C, 0x80});
  const Bytes slice = bytes({0x65, 0x88, 0x84});
  const Bytes tail = bytes({0xFD, 0xF8, 0xF8, 0x00});
  const Bytes avcc = concat({bytes({0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE2}), entry(sps), entry(sps_unit(other)),
                             bytes({0x01}), entry(pps), tail});
  const Bytes short_codes = concat({bytes({0, 0, 1}), sps, bytes({0, 0, 1}), pps, bytes({0, 0, 1}), slice});
  // 00 00 00 01 09 then a 4-byte length: also a clean Annex-B buffer of one unit.
  const Bytes ambiguous = prefixed({bytes({0x09}), sps});

  struct Case {
    const char* name;
    Bytes data;
    std::uint32_t depth;
    bool configuration;
    std::optional<Bytes> expected;
  };
  const std::vector<Case> cases = {
      {"avcc, two sps", avcc, 3, true,
       concat({bytes({0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE2}), entry(new_sps), entry(sps_unit(other_raised)),
               bytes({0x01}), entry(pps), tail})},
      {"avcc refused by the config reader", concat({avcc, bytes({0})}), 3, true, std::nullopt},
      {"avcc with an sps that cannot be raised", avcc, 5, true, std::nullopt},
      {"depth 0 returns anything", bytes({0x01, 0x02}), 0, true, bytes({0x01, 0x02})},
      {"depth 0 of nothing", Bytes{}, 0, false, Bytes{}},
      {"empty", Bytes{}, 3, false, std::nullopt},
      {"annex-b unchanged", short_codes, 2, false, short_codes},
      {"annex-b changed", short_codes, 3, false, annexb({new_sps, pps, slice})},
      {"length-prefixed", prefixed({sps, slice}), 3, false, prefixed({new_sps, slice})},
      {"avcc bytes without the configuration flag", avcc, 3, false, std::nullopt},
      {"no sps", prefixed({slice}), 3, false, prefixed({slice})},
      {"unsplittable", bytes({0x65, 0x88}), 3, false, std::nullopt},
      {"sps without vui", annexb({sps_unit({.vui = false}), slice}), 3, false, std::nullopt},
      {"length-prefixed wins", ambiguous, 3, false, prefixed({bytes({0x09}), new_sps})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitstream::h264_reorder_data(c.data, c.depth, c.configuration), c.expected) << c.name;
  }
  // Confirms the premise of the last case: this buffer also splits as Annex-B, so its expected
  // result really shows that length prefixes take precedence.
  ASSERT_TRUE(bitstream::annexb_units(ambiguous));
}

// The fields of the first SPS of a stream as FFmpeg's trace_headers filter
// reads them: "name = value" lines up to the stop bit.
std::vector<std::string> traced_sps_fields(const test::ScratchFolder& folder, const std::string& name,
                                           const Bytes& stream) {
  const auto in = folder.path() / (name + ".h264");
  const auto log = folder.path() / (name + ".trace");
  test::write_file_bytes(in, stream);
  const std::string command = "ffmpeg -nostdin -hide_banner -i '" + in.string() +
                              "' -c copy -bsf:v trace_headers -f null - 2> '" + log.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream lines(log);
  std::vector<std::string> fields;
  std::string line;
  bool in_sps = false;
  while (std::getline(lines, line)) {
    if (line.find("Sequence Parameter Set") != std::string::npos) in_sps = true;
    // "[trace_headers @ 0x...] POSITION   NAME   BITS = VALUE"
    const auto close = line.find(']');
    const auto equals = line.rfind(" = ");
    // Ruling out an equals sign before the bracket also keeps the unsigned equals - close - 1
    // below from wrapping.
    if (!in_sps || close == std::string::npos || equals == std::string::npos || equals < close) continue;
    std::istringstream words(line.substr(close + 1, equals - close - 1));
    std::string position, field, bits;
    if (!(words >> position >> field >> bits)) continue;
    // The position and bit columns are dropped: raising 0 to 2 lengthens the code from one bit to
    // three and shifts the position of what follows.
    fields.push_back(field + " = " + line.substr(equals + 3));
    if (field == "rbsp_stop_one_bit") break;
  }
  return fields;
}

TEST(H264ReorderData, RealX264StreamKeepsItsPicturesAndOtherFields) {
  test::ScratchFolder folder;
  // Without B pictures x264 writes a reorder value of 0, and ref=3 leaves the buffering large
  // enough for a depth of 2.
  const Bytes stream = test::encode_elementary_stream(folder, "no_b", 20, "-c:v libx264 -bf 0 -x264-params ref=3", "h264");
  ASSERT_FALSE(stream.empty());
  const auto rewritten = bitstream::h264_reorder_data(stream, 2, false);
  ASSERT_TRUE(rewritten);
  ASSERT_NE(*rewritten, stream);

  auto before = traced_sps_fields(folder, "before", stream);
  auto after = traced_sps_fields(folder, "after", *rewritten);
  ASSERT_GT(before.size(), 20U);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].starts_with("max_num_reorder_frames")) {
      EXPECT_EQ(before[i], "max_num_reorder_frames = 0");
      EXPECT_EQ(after[i], "max_num_reorder_frames = 2");
    } else {
      EXPECT_EQ(before[i], after[i]);
    }
  }
  const auto reference = test::decoded_picture_hashes(folder, "reference", stream, "h264");
  ASSERT_EQ(reference.size(), 20U);
  EXPECT_EQ(test::decoded_picture_hashes(folder, "rewritten", *rewritten, "h264"), reference);

  // The avcC record of the same stream, rewritten as a configuration.
  const Bytes avcc = test::configuration_record(folder, "no_b", stream, "h264", "avcC");
  const auto new_avcc = bitstream::h264_reorder_data(avcc, 2, true);
  ASSERT_TRUE(new_avcc);
  const auto units = bitstream::h264_config_units(*new_avcc);
  ASSERT_TRUE(units);
  const auto stream_units = bitstream::annexb_units(*rewritten);
  ASSERT_TRUE(stream_units);
  // The record puts the SPS first, but the stream may have another unit ahead of it, so unit 1 is
  // taken when unit 0 has a different header. Stream and record were rewritten separately and must
  // hold the same SPS.
  EXPECT_EQ((*units)[0], (*stream_units)[0].front() == 0x67 ? (*stream_units)[0] : (*stream_units)[1]);
}

}  // namespace
}  // namespace veltrane::media
