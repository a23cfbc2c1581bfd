/*
 * Feeds packets and codec parameters to repeat_keyframe_headers and examines the payload it leaves
 * in the packet. The byte constants and avcc() supply small hand-built H.264 input, which a table
 * test runs beside HEVC, AV1 and VP9 cases, where a packet with nothing to insert must still
 * succeed unchanged. Two shorter tests cover the packet's other fields and null arguments. The
 * last test uses encoded clips and splits the first packet into units before and after the call,
 * because the call rewrites the packet in place.
 */
#include "media/boundary/keyframe_headers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "media/boundary/stream_helpers.h"
#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/media/boundary/boundary_test_support.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

using namespace veltrane::media;
using namespace veltrane::media::test;

const Bytes sps{0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes pps{0x68, 0xEB, 0xE3, 0xCB};
// One unit in the framing of a length size of 4: the big-endian length 3, then three bytes whose
// first, 0x65, gives type 5 (0x65 & 0x1F), an IDR slice.
const Bytes slice{0, 0, 0, 3, 0x65, 0x88, 0x84};

// Builds an avcC record with one sequence set and the shared pps. The low two bits of the fifth
// byte hold the length size minus one, so 4 gives 0xFF and 1 gives 0xFC; 0xE1 carries the count 1
// in its low five bits. The sequence set's size takes two bytes, 300 becoming 0x01 0x2C, while the
// picture set's high byte is fixed at 0, so pps must stay under 256 bytes.
Bytes avcc(int length_size, const Bytes& sequence_set) {
  return concat({{1, 0x64, 0x00, 0x1F, static_cast<std::uint8_t>(0xFC | (length_size - 1)), 0xE1},
                 {static_cast<std::uint8_t>(sequence_set.size() >> 8), static_cast<std::uint8_t>(sequence_set.size())},
                 sequence_set, {1, 0, static_cast<std::uint8_t>(pps.size())}, pps});
}

TEST(RepeatKeyframeHeaders, KeyPacketsOfH264AndHevcOnly) {
  const Bytes prefix = concat({{0, 0, 0, 6}, sps, {0, 0, 0, 4}, pps});
  const Bytes annexb = concat({{0, 0, 0, 1}, sps, {0, 0, 1}, pps});
  // The fixed part of an hvcC record is 23 bytes long. Byte 21 keeps the length size minus one in
  // its low two bits (0xFD & 3 = 1, hence 2), and byte 22 counts the arrays that follow.
  Bytes hvcc(23, 0);
  hvcc[0] = 1;
  hvcc[21] = 0xFD;  // length size 2
  hvcc[22] = 1;
  const Bytes hevc_sps{0x42, 0x01, 0x01, 0x60};
  // One array: 0xA1 & 0x3F = 33, the sequence set type, then a two-byte unit count of 1 and a
  // two-byte unit length of 4.
  hvcc = concat({hvcc, {0xA1, 0, 1, 0, 4}, hevc_sps});
  // A 1-byte length field ends at 255, so 300 bytes cannot be framed that way and the packet is
  // expected back unchanged.
  Bytes long_sps(300, 0x5A);
  long_sps[0] = 0x67;
  struct Case {
    const char* name;
    AVCodecID codec;
    Bytes extradata;
    bool key;
    Bytes payload;
    Bytes expected;
  };
  const Case cases[] = {
      {"h264 key packet", AV_CODEC_ID_H264, avcc(4, sps), true, slice, concat({prefix, slice})},
      {"already repeated", AV_CODEC_ID_H264, avcc(4, sps), true, concat({prefix, slice}), concat({prefix, slice})},
      {"non-key packet", AV_CODEC_ID_H264, avcc(4, sps), false, slice, slice},
      {"empty key packet", AV_CODEC_ID_H264, avcc(4, sps), true, {}, prefix},
      {"hevc key packet, length size 2", AV_CODEC_ID_HEVC, hvcc, true, {0, 2, 0x26, 0x01},
       concat({{0, 4}, hevc_sps, {0, 2, 0x26, 0x01}})},
      {"annex b extradata goes in as it stands", AV_CODEC_ID_H264, annexb, true, slice, concat({annexb, slice})},
      {"annex b with a three-byte start code", AV_CODEC_ID_HEVC, {0, 0, 1, 0x40, 0x01}, true, slice,
       concat({{0, 0, 1, 0x40, 0x01}, slice})},
      {"neither record nor start code", AV_CODEC_ID_H264, {0, 0, 2, 0x67, 0x64, 0x00, 0x1F}, true, slice, slice},
      {"sps too long for its 1-byte length", AV_CODEC_ID_H264, avcc(1, long_sps), true, {3, 0x65, 0x88, 0x84},
       {3, 0x65, 0x88, 0x84}},
      {"av1 key packet", AV_CODEC_ID_AV1, avcc(4, sps), true, slice, slice},
      {"vp9 key packet", AV_CODEC_ID_VP9, annexb, true, slice, slice},
  };
  for (const Case& c : cases) {
    const auto parameters = video_parameters(c.codec, c.extradata);
    const auto packet = make_packet(c.payload);
    if (c.key) packet->flags |= AV_PKT_FLAG_KEY;
    // True is expected in every row, including those that insert nothing: leaving a packet alone
    // is not a failure.
    EXPECT_TRUE(boundary::repeat_keyframe_headers(packet.get(), parameters.get())) << c.name;
    EXPECT_EQ(packet_bytes(packet.get()), c.expected) << c.name;
  }
}

TEST(RepeatKeyframeHeaders, KeepsTimingFlagsAndSideData) {
  const auto parameters = video_parameters(AV_CODEC_ID_H264, avcc(4, sps));
  const auto packet = make_packet(slice);
  packet->flags |= AV_PKT_FLAG_KEY;
  packet->pts = 3003;
  packet->dts = 1001;
  packet->duration = 1001;
  const Bytes side{9, 8, 7};
  // The packet owns the buffer this call returns, so the bytes are copied into it and nothing is
  // freed here.
  std::memcpy(av_packet_new_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, side.size()), side.data(), side.size());

  ASSERT_TRUE(boundary::repeat_keyframe_headers(packet.get(), parameters.get()));
  EXPECT_EQ(packet->pts, 3003);
  EXPECT_EQ(packet->dts, 1001);
  EXPECT_EQ(packet->duration, 1001);
  EXPECT_EQ(packet->flags, AV_PKT_FLAG_KEY);
  std::size_t side_size = 0;
  const std::uint8_t* kept = av_packet_get_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &side_size);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Bytes(kept, kept + side_size), side);
}

TEST(RepeatKeyframeHeaders, MissingPacketOrParametersFail) {
  const auto parameters = video_parameters(AV_CODEC_ID_H264, avcc(4, sps));
  const auto packet = make_packet(slice);
  EXPECT_FALSE(boundary::repeat_keyframe_headers(nullptr, parameters.get()));
  EXPECT_FALSE(boundary::repeat_keyframe_headers(packet.get(), nullptr));
}

// The records FFmpeg's muxers write for libx264 and libx265: the key packet
// comes out as the record's parameter sets followed by the packet's own units,
// all in the stream's framing.
TEST(RepeatKeyframeHeaders, RealRecordsGiveWellFramedKeyPackets) {
  struct Case {
    veltrane::test::VideoCodec codec;
    const char* file;
  };
  const Case cases[] = {
      {veltrane::test::VideoCodec::h264, "h264.mp4"},
      {veltrane::test::VideoCodec::hevc, "hevc.mkv"},
      {veltrane::test::VideoCodec::hevc_10bit, "hevc10.mp4"},
  };
  const veltrane::test::ScratchFolder folder;
  for (const Case& c : cases) {
    veltrane::test::ClipOptions options;
    options.video = c.codec;
    options.frames = 2;
    make_test_clip(folder / c.file, options);
    const DemuxedStream stream = read_first_stream(folder / c.file);
    ASSERT_FALSE(stream.packets.empty()) << c.file;
    const AVCodecParameters* parameters = stream.parameters.get();
    const bool h264 = parameters->codec_id == AV_CODEC_ID_H264;
    // Both record types store the length size minus one in the low two bits, avcC in byte 4 and
    // hvcC in byte 21.
    const std::uint64_t length_size = (parameters->extradata[h264 ? 4 : 21] & 3U) + 1;
    AVPacket* key = stream.packets.front().get();
    ASSERT_TRUE(key->flags & AV_PKT_FLAG_KEY) << c.file;
    const auto own_units = bitstream::length_prefixed_units(packet_bytes(key), length_size);
    ASSERT_TRUE(own_units.has_value()) << c.file;

    ASSERT_TRUE(boundary::repeat_keyframe_headers(key, parameters)) << c.file;
    const auto units = bitstream::length_prefixed_units(packet_bytes(key), length_size);
    ASSERT_TRUE(units.has_value()) << c.file;
    // The split below counts back from the end by the packet's original number of units, so the
    // new list has to be longer or the iterators would leave it.
    ASSERT_GT(units->size(), own_units->size()) << c.file;
    const bitstream::NalUnitBytesList added(units->begin(),
                                            units->end() - static_cast<std::ptrdiff_t>(own_units->size()));
    const bitstream::NalUnitBytesList kept(units->end() - static_cast<std::ptrdiff_t>(own_units->size()), units->end());
    EXPECT_EQ(kept, *own_units) << c.file;
    if (h264) {
      // The foundation's strict record reader lists the same sets.
      EXPECT_EQ(added, bitstream::h264_config_units(
                           {parameters->extradata, static_cast<std::size_t>(parameters->extradata_size)}));
    } else {
      std::vector<unsigned> types;
      // An HEVC unit keeps its type in bits 1 to 6 of the first byte: 0x42 >> 1 is 33. The
      // expected 32, 33, 34 are the video, sequence and picture parameter sets, in that order.
      for (const bitstream::NalUnitBytes& unit : added) types.push_back((unit[0] >> 1) & 0x3FU);
      EXPECT_EQ(types, (std::vector<unsigned>{32, 33, 34})) << c.file;
    }
    // A second pass finds the sets in place.
    const Bytes once = packet_bytes(key);
    ASSERT_TRUE(boundary::repeat_keyframe_headers(key, parameters));
    EXPECT_EQ(packet_bytes(key), once) << c.file;
  }
}

}  // namespace
