/*
 * Checks the Dolby Vision RPU parser and writer against NAL units made by build_dovi_rpu. Intact
 * units have to come back byte for byte after parsing and writing, and turning the scene refresh
 * flag on has to give the same bytes as building the unit with the flag set. Damaged units are
 * made either by changing bytes of a finished unit or by changing a parsed body and wrapping it
 * again with a matching CRC; the parser must refuse them with a message. One test lets ffprobe
 * read the units instead, from packets that carry them.
 */
#include "media/foundation/bitstream/dovi_rpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/foundation/bitstream/nal_scan.h"
#include "tests/support/dovi_rpu_builder.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

using namespace veltrane::media;
using veltrane::test::build_dovi_rpu;
using veltrane::test::Bytes;
using veltrane::test::DoviRpuOptions;
using veltrane::test::DoviTestProfile;

// Builder options together with the block and set counts the parser should report for them,
// written by hand rather than computed.
struct Variant {
  const char* name;
  DoviRpuOptions options;
  std::uint32_t ext_blocks;
  std::uint32_t ext_sets;
};

std::vector<Variant> variants() {
  std::vector<Variant> out;
  // Takes the options by value and moves from that copy, so the caller can go on changing its own
  // object for the next entry.
  const auto add = [&](const char* name, DoviRpuOptions options, std::uint32_t blocks, std::uint32_t sets) {
    out.push_back({name, std::move(options), blocks, sets});
  };
  DoviRpuOptions o;
  o.profile = DoviTestProfile::p5;
  add("profile 5", o, 1, 1);
  o = {};
  add("profile 8.1", o, 1, 1);
  // No reset before this line: the two profile 7 entries differ from the defaults in their profile
  // alone.
  o.profile = DoviTestProfile::p7_fel;
  add("profile 7 FEL", o, 1, 1);
  o.profile = DoviTestProfile::p7_mel;
  add("profile 7 MEL", o, 1, 1);
  o = {};
  // With no DM data there is nowhere for extension sets, so both counts are 0.
  o.dm_data = false;
  add("without DM data", o, 0, 0);
  o = {};
  o.use_prev_vdr_rpu = true;
  add("previous mapping", o, 1, 1);
  o = {};
  // An empty list still counts as a set: 0 blocks, 1 set.
  o.ext_blocks = {};
  add("no extension blocks", o, 0, 1);
  o = {};
  o.ext_blocks = {{1, {0x01, 0x00, 0x80, 0x0F, 0x00}},
                  {2, {0x0B, 0xA0, 0x80, 0x08, 0x00, 0x80, 0x08, 0x00, 0x80, 0x07, 0xFF}},
                  {6, {0x03, 0xE8, 0x00, 0x01, 0x03, 0xE8, 0x01, 0x90}}};
  // The second set adds its 2 blocks to the 3 above, which gives 5 blocks in 2 sets.
  o.cm_v40_blocks = {{254, {0x00, 0x02}}, {11, {0x01, 0x00, 0x00, 0x00}}};
  add("CM v4.0 set", o, 5, 2);
  o = {};
  o.scene_refresh_flag = 1;
  o.trailing_zero_bytes = 3;
  add("refresh set, trailing zeros", o, 1, 1);
  return out;
}

// Looks for 00 00 03 after the two-byte NAL header. Units shorter than five bytes give false,
// because the bound is tested before any byte is read.
bool contains_escape(const Bytes& nal) {
  for (std::size_t i = 2; i + 2 < nal.size(); ++i) {
    if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) return true;
  }
  return false;
}

// The NAL unit of `body` with a CRC made for it, as a damaged encoder would write it.
Bytes nal_of_body(const Bytes& body) {
  // The CRC is taken over the body alone, without the 0x19 prefix, and is stored in front of the
  // closing 0x80.
  Bytes rbsp{0x19};
  rbsp.insert(rbsp.end(), body.begin(), body.end());
  bitstream::nal_scan::append_big_endian(rbsp, bitstream::dovi_rpu_crc32(body), 4);
  rbsp.push_back(0x80);
  // The header stays out of the escaping. Its first byte gives the HEVC unit type: 0x7C >> 1 is
  // 62.
  Bytes nal{0x7C, 0x01};
  bitstream::nal_scan::append_emulation_prevented(nal, rbsp);
  return nal;
}

// The nine digits are the usual check input for CRC catalogues, so a wrong polynomial, start value
// or bit order shows here without any RPU.
TEST(DoviRpuCrc, IsCrc32Mpeg2) {
  const std::string check = "123456789";
  EXPECT_EQ(bitstream::dovi_rpu_crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0x0376E6E7U);
}

TEST(DoviRpu, EveryBuilderVariantReadsAndWritesBackUnchanged) {
  for (const Variant& variant : variants()) {
    SCOPED_TRACE(variant.name);
    const Bytes nal = build_dovi_rpu(variant.options);
    const bitstream::DoviRpuParse parse = bitstream::parse_dovi_rpu(nal);
    ASSERT_TRUE(parse.rpu) << parse.error;
    EXPECT_EQ(parse.rpu->has_dm_data, variant.options.dm_data);
    EXPECT_EQ(parse.rpu->use_prev_vdr_rpu, variant.options.use_prev_vdr_rpu);
    EXPECT_EQ(parse.rpu->scene_refresh_flag, variant.options.scene_refresh_flag);
    EXPECT_EQ(parse.rpu->ext_block_count, variant.ext_blocks);
    EXPECT_EQ(parse.rpu->ext_set_count, variant.ext_sets);
    EXPECT_EQ(parse.rpu->trailing_zero_bytes, variant.options.trailing_zero_bytes);
    // Writing with the flag the unit already had must change nothing, escapes and trailing zero
    // bytes included.
    EXPECT_EQ(bitstream::write_dovi_rpu(*parse.rpu, parse.rpu->scene_refresh_flag), nal);
  }
}

TEST(DoviRpu, SettingTheFlagMovesLaterBitsAndRemakesAlignmentAndCrc) {
  // A copy of each variant, since the flag in its options is overwritten below.
  for (Variant variant : variants()) {
    // The flag is part of the DM data, so a unit without that data has nothing to set.
    if (!variant.options.dm_data) continue;
    SCOPED_TRACE(variant.name);
    variant.options.scene_refresh_flag = 0;
    const bitstream::DoviRpuParse parse = bitstream::parse_dovi_rpu(build_dovi_rpu(variant.options));
    ASSERT_TRUE(parse.rpu) << parse.error;
    // ue(0) is one bit, ue(1) three: everything after the flag moves by two
    // bits, so the result equals an RPU built with the flag set from the start.
    DoviRpuOptions refreshed = variant.options;
    refreshed.scene_refresh_flag = 1;
    const Bytes written = bitstream::write_dovi_rpu(*parse.rpu, 1);
    EXPECT_EQ(written, build_dovi_rpu(refreshed));
    const bitstream::DoviRpuParse again = bitstream::parse_dovi_rpu(written);
    ASSERT_TRUE(again.rpu) << again.error;
    EXPECT_EQ(again.rpu->scene_refresh_flag, 1U);
    EXPECT_EQ(again.rpu->ext_block_count, variant.ext_blocks);
  }
}

TEST(DoviRpu, EscapedSequencesAreReadAndWrittenEscaped) {
  // Zero coefficients and pivots give runs of zero bytes in the RBSP.
  DoviRpuOptions options;
  options.profile = DoviTestProfile::p7_mel;
  const Bytes nal = build_dovi_rpu(options);
  // Makes sure the input really holds an escape; otherwise the test would pass without trying the
  // unescaping.
  ASSERT_TRUE(contains_escape(nal));
  const bitstream::DoviRpuParse parse = bitstream::parse_dovi_rpu(nal);
  ASSERT_TRUE(parse.rpu) << parse.error;
  const Bytes written = bitstream::write_dovi_rpu(*parse.rpu, 1);
  EXPECT_TRUE(contains_escape(written));
  // No start code inside the written unit.
  for (std::size_t i = 0; i + 2 < written.size(); ++i) {
    // After two zero bytes a third byte of 0, 1 or 2 is forbidden inside a NAL unit, while 3 is
    // the escape itself and is allowed.
    EXPECT_FALSE(written[i] == 0 && written[i + 1] == 0 && written[i + 2] <= 2) << "at " << i;
  }
}

// FFmpeg's HEVC decoder reads an RPU that is the last unit of its packet:
// ffprobe then shows the raw RPU and the values it parsed from it, an
// independent reading of what the builder and the writer produce.
TEST(DoviRpu, FfmpegReadsTheBuiltAndRewrittenValues) {
  const veltrane::test::ScratchFolder scratch;
  veltrane::test::ClipOptions clip;
  clip.video = veltrane::test::VideoCodec::hevc_10bit;
  clip.frames = 6;
  veltrane::test::make_test_clip(scratch.path() / "plain.mkv", clip);

  for (const DoviTestProfile profile : {DoviTestProfile::p5, DoviTestProfile::p8_1}) {
    const auto tagged = scratch.path() / "tagged.mkv";
    veltrane::test::MediaCopyChanges tagging;
    // Called for the packets of the copy; the returned bytes take the place of the packet.
    tagging.packet = [&](int, std::size_t index, std::span<const std::uint8_t> packet) {
      // Odd pictures carry the flag through the writer, even ones as built.
      DoviRpuOptions options;
      options.profile = profile;
      Bytes rpu = build_dovi_rpu(options);
      if (index % 2 == 1) rpu = bitstream::write_dovi_rpu(*bitstream::parse_dovi_rpu(rpu).rpu, 1);
      Bytes out(packet.begin(), packet.end());
      // Units in these packets are preceded by their length in four big-endian bytes, so the RPU
      // gets one too and becomes the last unit.
      bitstream::nal_scan::append_big_endian(out, rpu.size(), 4);
      out.insert(out.end(), rpu.begin(), rpu.end());
      return out;
    };
    veltrane::test::copy_media_file(scratch.path() / "plain.mkv", tagged, tagging);

    const auto frames = veltrane::test::parse_json_or_throw(veltrane::test::run_ffprobe(
        {"-select_streams", "v:0", "-show_frames", "-of", "json", tagged.string()}))["frames"].items;
    ASSERT_EQ(frames.size(), 6U);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      bool raw = false;
      const veltrane::test::JsonValue* metadata = nullptr;
      for (const auto& side_data : frames[i]["side_data_list"].items) {
        if (side_data["side_data_type"].text == "Dolby Vision RPU Data") raw = true;
        if (side_data["side_data_type"].text == "Dolby Vision Metadata") metadata = &side_data;
      }
      EXPECT_TRUE(raw);
      ASSERT_NE(metadata, nullptr);
      EXPECT_EQ((*metadata)["vdr_rpu_profile"].integer(), profile == DoviTestProfile::p5 ? 0 : 1);
      // The packet index set the flag and the frame index checks it, so both orders must agree on
      // odd and even.
      EXPECT_EQ((*metadata)["scene_refresh_flag"].integer(), static_cast<std::int64_t>(i % 2));
    }
  }
}

TEST(DoviRpu, DamagedUnitsAreRefusedWithAText) {
  const Bytes good = build_dovi_rpu({});
  const bitstream::DoviRpuParse parse = bitstream::parse_dovi_rpu(good);
  ASSERT_TRUE(parse.rpu);

  Bytes bad_crc = good;
  ASSERT_GE(bad_crc.size(), 2U);
  // The last byte is the closing 0x80, so the one before it is the lowest byte of the CRC.
  bad_crc[bad_crc.size() - 2] ^= 0x01;
  Bytes bad_stop = good;
  bad_stop.back() = 0x81;
  Bytes bad_prefix = good;
  // Index 2 is the first byte after the two-byte header, the place of the 0x19 prefix.
  bad_prefix[2] = 0x18;
  Bytes alignment_bit = parse.rpu->body;
  const std::uint64_t run_bit = parse.rpu->alignment_runs.at(0).first;
  ASSERT_LT(run_bit, parse.rpu->alignment_runs.at(0).second);
  // Bits count from the most significant end: bit 13 would be byte 1 with mask 0x80 >> 5, or 0x04.
  // nal_of_body then makes a matching CRC, so the parser gets past that check and reaches the
  // alignment bits.
  alignment_bit[run_bit / 8] |= static_cast<std::uint8_t>(0x80U >> (run_bit % 8));
  Bytes cut_syntax = parse.rpu->body;
  // Half a body with a correct CRC fails in the syntax, not in the checksum.
  cut_syntax.resize(cut_syntax.size() / 2);

  // The last case has 0x4E as its first byte, and 0x4E >> 1 is type 39, so it is refused for its
  // type although prefix and end byte are right.
  const struct {
    const char* name;
    Bytes nal;
    const char* error;
  } cases[] = {
      {"CRC mismatch", bad_crc, "Dolby Vision RPU CRC mismatch"},
      {"last byte not 0x80", bad_stop, "Dolby Vision RPU does not end with 0x80"},
      {"wrong prefix", bad_prefix, "Dolby Vision RPU does not start with its 0x19 prefix"},
      {"alignment bit set", nal_of_body(alignment_bit), "Dolby Vision RPU has non-zero alignment bits"},
      {"syntax cut short", nal_of_body(cut_syntax), "Dolby Vision RPU is truncated"},
      {"not type 62", Bytes{0x4E, 0x01, 0x19, 0x80}, "input is not a Dolby Vision RPU NAL unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bitstream::DoviRpuParse damaged = bitstream::parse_dovi_rpu(c.nal);
    EXPECT_FALSE(damaged.rpu);
    EXPECT_EQ(damaged.error, c.error);
  }
}

TEST(DoviRpu, EveryTruncationIsRefusedWithoutReadingPastTheUnit) {
  DoviRpuOptions options;
  options.cm_v40_blocks = {{254, {0x00, 0x02}}};
  const Bytes nal = build_dovi_rpu(options);
  for (std::size_t size = 0; size < nal.size(); ++size) {
    // Each prefix gets a buffer of its own, so a read past the cut leaves that buffer instead of
    // quietly finding the rest of the unit.
    const Bytes cut(nal.begin(), nal.begin() + static_cast<long>(size));
    const bitstream::DoviRpuParse parse = bitstream::parse_dovi_rpu(cut);
    EXPECT_FALSE(parse.rpu) << "size " << size;
    EXPECT_FALSE(parse.error.empty());
  }
}

}  // namespace
