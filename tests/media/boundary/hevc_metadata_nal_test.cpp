/*
 * Pins down, byte by byte, how HEVC metadata units are built, found in a packet and rewritten.
 * Expected results are mostly literal bytes in tables, so a change in framing, escaping or header
 * checks shows up as one named or numbered case. The builders and the selector return units behind
 * a four-byte start code, and the tests for HDR10+ frames and scene-refresh rewrites expect the
 * same form. Refused input is expected to give an empty result, with an error text where the
 * function reports one.
 */
#include "media/boundary/hevc_metadata_nal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hdr_dynamic_metadata.h>
}

#include "media/boundary/hdr10plus_frame_sei.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "tests/support/dovi_rpu_builder.h"
#include "tests/support/test_bytes.h"

namespace {

using veltrane::media::boundary::hdr10plus_nal_from_frame;
using veltrane::media::boundary::make_hevc_prefix_sei_t35;
using veltrane::media::boundary::make_hevc_rpu_nal;
using veltrane::media::boundary::prepend_hevc_rpu;
using veltrane::media::boundary::rewrite_dovi_rpu_as_scene_refresh;
using veltrane::media::boundary::selected_hevc_nal;
using veltrane::test::bytes;
using veltrane::test::concat;
using Bytes = std::vector<std::uint8_t>;

// The smallest message: start code, header 4E 01, payload type 04, size 06, the six fixed bytes B5
// 00 3C 00 01 04, and the closing byte 80. Those six fixed bytes are why the size is 6 and not 0.
TEST(HevcPrefixSeiT35, EmptyPayloadGivesHeaderOnlyMessage) {
  EXPECT_EQ(make_hevc_prefix_sei_t35({}),
            (Bytes{0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0x04, 0x06, 0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04, 0x80}));
}

// The payload is the six fixed bytes plus the serialised record. Its size is written as FF for
// each full 255, then a final byte below 255: 249 + 6 = 255 gives FF 00, not a lone FF, and 504 +
// 6 = 510 gives FF FF 00.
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
    // Filler without zeros, so no escape bytes are inserted and the exact total below holds.
    Bytes input(c.serialized, 0x11);
    Bytes nal = make_hevc_prefix_sei_t35(input);
    // Guards the iterator range and the index used below against a result that is too short.
    ASSERT_GT(nal.size(), 7 + c.size_bytes.size());
    // The size starts at offset 7, after four start code bytes, two header bytes and the payload
    // type.
    EXPECT_EQ(Bytes(nal.begin() + 7, nal.begin() + 7 + static_cast<long>(c.size_bytes.size())), c.size_bytes)
        << c.serialized;
    // For 249 serialised bytes this is 7 + 2 + 6 + 249 + 1 = 265.
    EXPECT_EQ(nal.size(), 7 + c.size_bytes.size() + 6 + c.serialized + 1) << c.serialized;
    EXPECT_EQ(nal[7 + c.size_bytes.size()], 0xB5);
    EXPECT_EQ(nal.back(), 0x80);
  }
}

// A 03 is inserted where two zeros are followed by a byte of 03 or less, so that the payload
// cannot imitate a start code. The count of zeros starts again after the insertion: four zeros
// become 00 00 03 00 00 with a single 03, because the second pair is followed by the closing 80.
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
    // Skips the 7 leading bytes, one size byte and the six fixed bytes, and leaves out the closing
    // 80. For input 00 00 01 the size byte is 9 while the body holds four bytes.
    Bytes body(nal.begin() + 14, nal.end() - 1);
    EXPECT_EQ(body, c.escaped);
    EXPECT_EQ(nal.back(), 0x80);
  }
}

TEST(HevcRpuNal, HeaderInFrontOfUnchangedBytes) {
  // 00 00 03 stays as it is: the payload is already escaped.
  const Bytes rpu = bytes({0x19, 0x00, 0x00, 0x03, 0x01});
  EXPECT_EQ(make_hevc_rpu_nal(rpu), concat({bytes({0, 0, 0, 1, 0x7C, 0x01}), rpu}));
  // An empty payload still gives the start code and header.
  EXPECT_EQ(make_hevc_rpu_nal({}), bytes({0, 0, 0, 1, 0x7C, 0x01}));
  const Bytes packet = bytes({0, 0, 0, 3, 0x02, 0x01, 0xD0});
  EXPECT_EQ(prepend_hevc_rpu(packet, rpu), concat({bytes({0, 0, 0, 1, 0x7C, 0x01}), rpu, packet}));
}

// Each unit follows its big-endian size: a 5-byte unit with a length size of 2 gets 00 05. A size
// must fit in length_size bytes, as higher bits are dropped.
Bytes length_framed(std::initializer_list<Bytes> units, std::size_t length_size) {
  Bytes out;
  for (const Bytes& unit : units) {
    for (std::size_t i = length_size; i > 0; --i) out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * (i - 1))));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

Bytes with_start_code(const Bytes& unit) { return concat({bytes({0, 0, 0, 1}), unit}); }

// A length size of 0 asks for the framing to be detected, a filter of -1 accepts whatever payload
// follows the header, and an empty result means nothing was selected. A match comes back behind a
// four-byte start code, whichever framing it had in the packet.
TEST(SelectedHevcNal, SelectionRules) {
  const Bytes sei = bytes({0x4E, 0x01, 0x04, 0x02, 0xAA, 0xBB});  // type 39
  const Bytes slice = bytes({0x02, 0x01, 0xD0});                   // type 1
  const Bytes rpu = bytes({0x7C, 0x01, 0x19, 0x08, 0xAA});         // type 62
  const Bytes other_rpu = bytes({0x7C, 0x01, 0x1A, 0x01});
  const Bytes bare_rpu = bytes({0x7C, 0x01});
  // Read as four-byte lengths, 00 00 01 04 frames one 260-byte unit starting
  // with a forbidden bit; as Annex B it is a start code and a type-2 unit.
  Bytes lengths_with_bad_header = bytes({0x00, 0x00, 0x01, 0x04, 0x81});
  // 4 + 260 bytes make the length reading fit the packet exactly, so it is the header check that
  // rejects it. The filler has no zeros and adds no further start code.
  lengths_with_bad_header.resize(4 + 260, 0x11);
  // The start code here is three bytes long, so the unit begins at the 04 that was the last length
  // byte.
  const Bytes type2_unit(lengths_with_bad_header.begin() + 3, lengths_with_bad_header.end());

  struct Case {
    const char* name;
    Bytes packet;
    std::uint32_t type;
    std::uint64_t length_size;
    std::int32_t first_payload_byte;
    Bytes expected;
  };
  // The filter looks at the byte after the two-byte header and is cut to eight bits: 0x11A becomes
  // 0x1A and picks other_rpu. In the spoiled packets a sound RPU follows the bad unit, so an empty
  // result shows that the packet is dropped as a whole, not searched further.
  const Case cases[] = {
      {"four-byte lengths", length_framed({sei, slice, rpu}, 4), 62, 4, -1, with_start_code(rpu)},
      {"two-byte lengths", length_framed({slice, rpu}, 2), 62, 2, -1, with_start_code(rpu)},
      {"first match wins", length_framed({rpu, other_rpu}, 4), 62, 4, -1, with_start_code(rpu)},
      {"filter byte", length_framed({rpu, other_rpu}, 4), 62, 4, 0x1A, with_start_code(other_rpu)},
      {"filter uses the low 8 bits", length_framed({rpu, other_rpu}, 4), 62, 4, 0x11A, with_start_code(other_rpu)},
      {"filter never takes a bare header", length_framed({bare_rpu}, 4), 62, 4, 0x00, {}},
      {"bare header without filter", length_framed({bare_rpu}, 4), 62, 4, -1, with_start_code(bare_rpu)},
      {"no unit of the type", length_framed({sei, slice}, 4), 62, 4, -1, {}},
      {"other type", length_framed({slice, sei}, 4), 39, 4, -1, with_start_code(sei)},
      {"detected four-byte lengths", length_framed({sei, rpu}, 4), 62, 0, -1, with_start_code(rpu)},
      {"Annex B", concat({bytes({0, 0, 0, 1}), sei, bytes({0, 0, 1}), rpu}), 62, 0, -1, with_start_code(rpu)},
      {"lengths failing the header check fall back to Annex B", lengths_with_bad_header, 2, 0, -1,
       with_start_code(type2_unit)},
      {"temporal id 0 spoils the packet", length_framed({bytes({0x7C, 0x00, 0x19}), rpu}, 4), 62, 4, -1, {}},
      {"forbidden bit spoils the packet", length_framed({bytes({0xFC, 0x01, 0x19}), rpu}, 4), 62, 4, -1, {}},
      {"one-byte unit spoils the packet", length_framed({bytes({0x4E}), rpu}, 4), 62, 4, -1, {}},
      {"bad Annex-B unit spoils the packet", concat({bytes({0, 0, 1, 0x7C, 0x00, 0x19, 0, 0, 1}), rpu}), 62, 0, -1, {}},
      {"zero length", concat({bytes({0, 0, 0, 0}), length_framed({rpu}, 4)}), 62, 4, -1, {}},
      {"length past the end", bytes({0, 0, 0, 9, 0x7C, 0x01, 0x19}), 62, 4, -1, {}},
      {"length size above 4", length_framed({rpu}, 4), 62, 5, -1, {}},
      {"empty packet", {}, 62, 0, -1, {}},
      {"empty packet with lengths", {}, 62, 4, -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selected_hevc_nal(c.packet, c.type, c.length_size, c.first_payload_byte), c.expected) << c.name;
  }
}

// A valid single-window HDR10+ record.
AVDynamicHDRPlus hdr10plus_record() {
  AVDynamicHDRPlus record{};
  record.itu_t_t35_country_code = 0xB5;
  record.application_version = 1;
  record.num_windows = 1;
  record.targeted_system_display_maximum_luminance = {400, 1};
  record.params[0].maxscl[0] = {91000, 100000};
  return record;
}

// A picture whose HDR10+ side data is `size` bytes holding `record` (as much
// of it as fits).
veltrane::media::ffmpeg::FrameHandle picture_with_hdr10plus(const AVDynamicHDRPlus& record, std::size_t size) {
  veltrane::media::ffmpeg::FrameHandle frame(av_frame_alloc());
  AVFrameSideData* side_data = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_DYNAMIC_HDR_PLUS, size);
  // The handle frees the frame on this return; the caller must check for null before using the
  // picture.
  if (side_data == nullptr) return nullptr;
  // Bounded by both sizes, so a block one byte short of the record is filled without writing past
  // its end.
  std::memcpy(side_data->data, &record, std::min(size, sizeof record));
  return frame;
}

TEST(DoviSceneRefreshRewrite, InputFormsAndRefusals) {
  veltrane::test::DoviRpuOptions options;
  const Bytes plain = veltrane::test::build_dovi_rpu(options);
  options.scene_refresh_flag = 1;
  // A rewrite must match a unit built with the flag set from the start, byte for byte to its end,
  // and not just differ in the flag.
  const Bytes refreshed = concat({{0, 0, 0, 1}, veltrane::test::build_dovi_rpu(options)});
  // The options carry over, so this unit is built with the flag still set to 1 but has no DM data
  // to hold it.
  options.dm_data = false;
  const Bytes without_dm = veltrane::test::build_dovi_rpu(options);
  Bytes bad_crc = plain;
  // Flips one bit three bytes from the end. The prefix and the last byte stay intact, so the CRC
  // check is the one that refuses the unit.
  bad_crc[bad_crc.size() - 3] ^= 0x10;

  // The short inputs isolate single checks. 7C 01 19 has the right type and prefix but the wrong
  // last byte; 7D 01 80 is still type 62, since the type excludes the lowest bit, and ends
  // properly but lacks the 0x19 prefix. 00 00 02 is no start code, so its zeros are read as a
  // header of another type.
  const struct {
    const char* name;
    Bytes input;
    const char* error;  // empty: rewritten to `refreshed`
  } cases[] = {
      {"four-byte start code", concat({{0, 0, 0, 1}, plain}), ""},
      {"three-byte start code", concat({{0, 0, 1}, plain}), ""},
      {"bare unit", plain, ""},
      {"three-byte start code, 5 bytes", bytes({0, 0, 1, 0x7C, 0x01}), "input is not a Dolby Vision HEVC UNSPEC62 NAL"},
      {"type 39", concat({{0, 0, 0, 1, 0x4E, 0x01}, Bytes(plain.begin() + 2, plain.end())}),
       "input is not a Dolby Vision HEVC UNSPEC62 NAL"},
      {"starts 00 00 02", concat({{0, 0, 2}, plain}), "input is not a Dolby Vision HEVC UNSPEC62 NAL"},
      {"bare 3 bytes 7C", bytes({0x7C, 0x01, 0x19}), "Dolby Vision RPU does not end with 0x80"},
      {"bare 3 bytes 7D", bytes({0x7D, 0x01, 0x80}), "Dolby Vision RPU does not start with its 0x19 prefix"},
      {"wrong CRC", bad_crc, "Dolby Vision RPU CRC mismatch"},
      {"no DM data", without_dm, "Dolby Vision RPU carries no DM data with a scene-refresh flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start with leftovers to show that the call replaces them: the error is cleared
    // on success and the bytes are cleared on refusal.
    Bytes out{1, 2, 3};
    std::string error = "stale";
    const bool rewritten = rewrite_dovi_rpu_as_scene_refresh(c.input, out, error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rewritten, std::string(c.error).empty());
    EXPECT_EQ(out, rewritten ? refreshed : Bytes{});
  }
}

TEST(Hdr10PlusNalFromFrame, OnlyWholeSerialisableRecordsGiveAnSei) {
  EXPECT_TRUE(hdr10plus_nal_from_frame(nullptr).empty());
  const veltrane::media::ffmpeg::FrameHandle bare(av_frame_alloc());
  EXPECT_TRUE(hdr10plus_nal_from_frame(bare.get()).empty());

  const auto whole = picture_with_hdr10plus(hdr10plus_record(), sizeof(AVDynamicHDRPlus));
  // One byte less than the struct: a truncated record must be refused, not read past its block.
  const auto short_block = picture_with_hdr10plus(hdr10plus_record(), sizeof(AVDynamicHDRPlus) - 1);
  AVDynamicHDRPlus unwritable = hdr10plus_record();
  // With no windows the record cannot be serialised, although its block has the full size.
  unwritable.num_windows = 0;
  const auto refused = picture_with_hdr10plus(unwritable, sizeof(AVDynamicHDRPlus));
  ASSERT_TRUE(whole && short_block && refused);

  const Bytes sei = hdr10plus_nal_from_frame(whole.get());
  // The message for an empty record is 15 bytes long, so anything longer contains serialised
  // record data.
  ASSERT_GT(sei.size(), 15u);
  EXPECT_EQ(Bytes(sei.begin(), sei.begin() + 7), bytes({0, 0, 0, 1, 0x4E, 0x01, 0x04}));
  EXPECT_EQ(sei.back(), 0x80);
  EXPECT_TRUE(hdr10plus_nal_from_frame(short_block.get()).empty());
  EXPECT_TRUE(hdr10plus_nal_from_frame(refused.get()).empty());
}

}  // namespace
