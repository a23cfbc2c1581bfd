/*
 * Writes SPS, PPS and slice headers bit by bit and checks what H264Fields reads back from them. A
 * slice names a PPS and the PPS names an SPS, so a field can be described once both are in the
 * object's tables. Those tables live across inspect calls, which makes the order of packets
 * matter, and the tests cover when they are kept and when they are cleared. Packets from libx264
 * then confirm that coded frames yield no field while the tables still fill.
 */
#include "media/foundation/bitstream/h264_fields.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/media/foundation/bitstream_test_support.h"

namespace veltrane::media {
namespace {

using test::BitWriter;
using test::bytes;
using test::Bytes;
using test::concat;

// Values go into the bits unchecked, so a test can ask for an out-of-range one such as id 32.
struct SpsShape {
  std::uint32_t profile = 100;
  std::uint32_t id = 0;
  std::uint32_t chroma_format_idc = 1;
  // Written when chroma_format_idc is 3. Setting it puts a 2-bit plane id into slice headers, so
  // SliceShape::colour_plane has to be set with it.
  bool separate_colour_plane = false;
  bool scaling_matrix = false;
  std::uint32_t log2_max_frame_num_minus4 = 2;  // 6-bit frame_num
  std::uint32_t poc_type = 0;
  std::uint32_t poc_cycle = 2;
  bool frame_mbs_only = false;
};

BitWriter sps_bits(const SpsShape& s) {
  BitWriter w;
  w.bits(s.profile, 8).bits(0, 8).bits(30, 8).ue(s.id);
  // Of the profiles used here, 100 and 244 carry the chroma and scaling fields, whereas 66 goes
  // straight to the frame number width.
  if (s.profile == 100 || s.profile == 244) {
    w.ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) w.bits(s.separate_colour_plane, 1);
    w.ue(0).ue(0).bits(0, 1).bits(s.scaling_matrix, 1);
    // List 0 starts from a scale of 8: +5 makes 13 and -13 makes 0, which ends its deltas after
    // two codes.
    if (s.scaling_matrix) {
      // List 0 present with deltas that end it early (next 0), list 6 present in
      // full, the others absent.
      w.bits(1, 1).se(5).se(-13);
      for (unsigned i = 1; i < 6; ++i) w.bits(0, 1);
      w.bits(1, 1);
      // The scale starts at 8 and gains 1 per pair of deltas (11, 9, 12, 10), ending at 40. It
      // does not reach 0, so a reader has to consume all 64 codes.
      for (unsigned j = 0; j < 64; ++j) w.se(j % 2 == 0 ? 3 : -2);
      w.bits(0, 1);
      if (s.chroma_format_idc == 3) w.bits(0, 4);
    }
  }
  w.ue(s.log2_max_frame_num_minus4).ue(s.poc_type);
  if (s.poc_type == 0) w.ue(2);
  if (s.poc_type == 1) {
    w.bits(0, 1).se(-3).se(7).ue(s.poc_cycle);
    for (std::uint32_t i = 0; i < s.poc_cycle; ++i) w.se(static_cast<std::int32_t>(i) - 1);
  }
  w.ue(4).bits(0, 1).ue(3).ue(1).bits(s.frame_mbs_only, 1).bits(1, 1).bits(0, 1).bits(0, 1);
  return w;
}

Bytes sps_unit(const SpsShape& s) { return sps_bits(s).trailing().nal({0x67}); }

Bytes pps_unit(std::uint32_t pps_id, std::uint32_t sps_id) {
  return BitWriter().ue(pps_id).ue(sps_id).bits(0, 2).trailing().nal({0x68});
}

struct SliceShape {
  std::uint8_t header = 0x21;  // nal_ref_idc 1, type 1
  std::uint32_t first_mb = 0;
  std::uint32_t pps_id = 0;
  std::uint32_t frame_num = 5;
  // Has to equal log2_max_frame_num_minus4 + 4 of the SPS in use, 2 + 4 = 6 by default; otherwise
  // the bits after frame_num are read from the wrong place.
  unsigned frame_num_bits = 6;
  bool colour_plane = false;
  bool field_pic = true;
  bool bottom = false;
  std::uint32_t idr_pic_id = 0;
};

Bytes slice_unit(const SliceShape& s) {
  BitWriter w;
  w.ue(s.first_mb).ue(5).ue(s.pps_id);
  if (s.colour_plane) w.bits(2, 2);
  w.bits(s.frame_num, s.frame_num_bits).bits(s.field_pic, 1);
  if (s.field_pic) w.bits(s.bottom, 1);
  if ((s.header & 0x1F) == 5) w.ue(s.idr_pic_id);
  w.ue(0).bits(0x5A, 8);
  return w.trailing().nal({s.header});
}

Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) out = concat({out, bytes({0, 0, 0, 1}), unit});
  return out;
}

using Field = bitstream::H264Fields::Field;

// The expected Field lists the PPS id, frame_num, idr_pic_id, and the bottom, IDR and reference
// flags in that order. Slices in a packet must agree: first_mb may differ, but a change of parity
// or frame_num gives no field.
TEST(H264Fields, DescribesFieldPacketsBySliceAgreement) {
  const Bytes sps = sps_unit({});
  const Bytes pps = pps_unit(0, 0);
  const Bytes top = slice_unit({});
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<Field> expected;
  };
  const std::vector<Case> cases = {
      {"top field, parameter sets in the packet", annexb({sps, pps, top}), Field{0, 5, 0, false, false, true}},
      {"two slices of one field", annexb({sps, pps, top, slice_unit({.first_mb = 8})}), Field{0, 5, 0, false, false, true}},
      {"top and bottom slices", annexb({sps, pps, top, slice_unit({.bottom = true})}), std::nullopt},
      {"frame numbers differ", annexb({sps, pps, top, slice_unit({.frame_num = 6})}), std::nullopt},
      {"bottom, non-reference", annexb({sps, pps, slice_unit({.header = 0x01, .bottom = true})}),
       Field{0, 5, 0, true, false, false}},
      {"idr field", annexb({sps, pps, slice_unit({.header = 0x65, .frame_num = 0, .idr_pic_id = 3})}),
       Field{0, 0, 3, false, true, true}},
      {"frame picture", annexb({sps, pps, slice_unit({.field_pic = false})}), std::nullopt},
      {"frame_mbs_only stream", annexb({sps_unit({.frame_mbs_only = true}), pps, top}), std::nullopt},
      {"no slice", annexb({sps, pps, bytes({0x06, 0x05, 0x01, 0x00, 0x80})}), std::nullopt},
      {"data partition skipped", annexb({sps, pps, top, bytes({0x22, 0xFF, 0xFF})}), Field{0, 5, 0, false, false, true}},
      {"pps 7 for sps 3, 16-bit frame_num",
       annexb({sps_unit({.id = 3, .log2_max_frame_num_minus4 = 12}), pps_unit(7, 3),
               slice_unit({.pps_id = 7, .frame_num = 0xBEEF, .frame_num_bits = 16})}),
       Field{7, 0xBEEF, 0, false, false, true}},
      {"scaling matrices and poc type 1",
       annexb({sps_unit({.scaling_matrix = true, .poc_type = 1}), pps, top}), Field{0, 5, 0, false, false, true}},
      {"separate colour planes",
       annexb({sps_unit({.profile = 244, .chroma_format_idc = 3, .separate_colour_plane = true, .scaling_matrix = true,
                         .poc_type = 2}),
               pps, slice_unit({.colour_plane = true})}),
       Field{0, 5, 0, false, false, true}},
      {"baseline profile", annexb({sps_unit({.profile = 66}), pps, top}), Field{0, 5, 0, false, false, true}},
      {"not annex-b", bytes({0x21, 0x88}), std::nullopt},
  };
  for (const auto& c : cases) {
    // A new object per case keeps the parameter sets of one case from making the next one pass.
    bitstream::H264Fields fields;
    EXPECT_EQ(fields.inspect(c.packet), c.expected) << c.name;
  }
}

// One object runs through the whole test, so the steps depend on the tables left by the steps
// before them.
TEST(H264Fields, KeepsOrClearsItsTables) {
  bitstream::H264Fields fields;
  ASSERT_TRUE(fields.inspect(annexb({sps_unit({}), pps_unit(0, 0), slice_unit({})})));
  EXPECT_TRUE(fields.sps[0].present);
  EXPECT_EQ(fields.sps[0].frame_num_bits, 6U);
  EXPECT_FALSE(fields.sps[0].frame_mbs_only);
  EXPECT_TRUE(fields.pps[0].present);
  // Later packets use the remembered parameter sets.
  EXPECT_TRUE(fields.inspect(annexb({slice_unit({.frame_num = 9})})));
  // A PPS never seen gives nothing and clears nothing.
  EXPECT_FALSE(fields.inspect(annexb({slice_unit({.pps_id = 4})})));
  EXPECT_TRUE(fields.pps[0].present);
  // A packet that is not Annex-B touches nothing.
  EXPECT_FALSE(fields.inspect(bytes({0x21, 0x88})));
  EXPECT_TRUE(fields.sps[0].present);
  // A slice header cut short clears both tables.
  EXPECT_FALSE(fields.inspect(annexb({bytes({0x21, 0xB0})})));
  // After the ue codes 1 and 011, 0xB0 has four zeros left, so the PPS id has no end.
  EXPECT_FALSE(fields.sps[0].present);
  EXPECT_FALSE(fields.pps[0].present);
  EXPECT_FALSE(fields.inspect(annexb({slice_unit({})})));

  // A malformed SPS met by inspect clears as well.
  ASSERT_TRUE(fields.inspect(annexb({sps_unit({}), pps_unit(0, 0), slice_unit({})})));
  EXPECT_FALSE(fields.inspect(annexb({sps_unit({.id = 32}), slice_unit({})})));
  EXPECT_FALSE(fields.pps[0].present);
}

// The valid maxima sit one below most values tried: SPS id 31, chroma format 3, POC cycle 255, POC
// type 2 and PPS id 255, while 13 + 4 = 17 exceeds a 16-bit frame_num. After the 31 zeros too few
// bits remain to finish the code, so the overflow message shows that the run of zeros is checked
// first.
TEST(H264Fields, ParameterRefusesUnreadableSets) {
  struct Case {
    const char* name;
    Bytes unit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"sps id 32", sps_unit({.id = 32}), "H264 SPS id"},
      {"chroma format 4", sps_unit({.chroma_format_idc = 4}), "H264 chroma format"},
      {"frame number width 17", sps_unit({.log2_max_frame_num_minus4 = 13}), "H264 frame number width"},
      {"poc cycle 256", sps_unit({.poc_type = 1, .poc_cycle = 256}), "H264 POC cycle"},
      {"poc type 3", sps_unit({.poc_type = 3}), "H264 POC type"},
      {"pps id 256", pps_unit(256, 0), "H264 PPS id"},
      {"pps names sps 32", pps_unit(0, 32), "H264 PPS id"},
      {"one-byte sps", bytes({0x67}), "H264 header truncated"},
      {"one-byte pps", bytes({0x68}), "H264 header truncated"},
      {"sps of two rbsp bytes", bytes({0x67, 0x64, 0x00}), "H264 header truncated"},
      {"sps cut short", bytes({0x67, 0x64, 0x00, 0x1E, 0xAC}), "H264 header truncated"},
      {"ue of 31 zeros", bytes({0x68, 0x00, 0x00, 0x00, 0x01, 0x80}), "H264 header overflow"},
  };
  for (const auto& c : cases) {
    bitstream::H264Fields fields;
    try {
      fields.parameter(c.unit);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
  // parameter alone never clears the tables.
  bitstream::H264Fields fields;
  // PPS 3 names SPS 1, which this object has not seen; the entry is stored regardless.
  fields.parameter(pps_unit(3, 1));
  EXPECT_THROW(fields.parameter(sps_unit({.id = 40})), std::runtime_error);
  EXPECT_TRUE(fields.pps[3].present);
  EXPECT_EQ(fields.pps[3].sps_id, 1U);
}

// x264's interlaced mode codes whole frames with a field choice per macroblock pair, so
// field_pic_flag stays 0 and both runs expect no field.
TEST(H264Fields, FramePicturesOfRealX264OutputGiveNoField) {
  test::ScratchFolder folder;
  for (const bool interlaced : {false, true}) {
    const std::string options = interlaced ? "-c:v libx264 -flags +ildct+ilme -x264-params interlaced=1:aud=1"
                                           : "-c:v libx264 -bf 2 -x264-params aud=1";
    const Bytes stream = test::encode_elementary_stream(folder, "x264", 12, options, "h264");
    ASSERT_FALSE(stream.empty()) << options;
    bitstream::H264Fields fields;
    for (const Bytes& packet : test::split_at_delimiters(stream, false)) {
      EXPECT_FALSE(fields.inspect(packet)) << options;
    }
    // An unreadable header would have emptied the tables, so entries that survive to the end show
    // that the stream's headers could be parsed.
    EXPECT_TRUE(fields.sps[0].present) << options;
    EXPECT_TRUE(fields.pps[0].present) << options;
    EXPECT_EQ(fields.sps[0].frame_mbs_only, !interlaced) << options;
  }
}

}  // namespace
}  // namespace veltrane::media
