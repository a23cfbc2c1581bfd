/*
 * Checks the helpers that let a stream copied into a Matroska file be compared with its source:
 * packet bytes reduced to a common form, codec and extradata equivalence, PCM and HEVC parameter
 * conversion, attached artwork, and the length of a partial audio frame. Most of the checks build
 * small byte arrays by hand, put them into packets, codec parameters or streams through the test
 * support helpers, and compare the result with bytes or flags worked out beforehand. Near the end,
 * two tests encode a short clip with FFmpeg and demux it, so that real transport stream data
 * passes through the same functions. The tests share no state, but inside a test the parameters
 * are often changed step by step, so the order of the statements matters.
 */
#include "media/foundation/payload/matroska_payload.h"

#include <cstring>

#include <gtest/gtest.h>

#include <string>

#include "tests/media/foundation/ffmpeg_clips.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/payload/audio_run.h"
#include "media/foundation/payload/pcm_matroska.h"
#include "tests/media/foundation/payload_test_support.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace veltrane::media {
namespace {

using test::Bytes;

// Wraps the bytes in a packet that lives only for this call. The result is returned by value, so
// it can be compared after the packet is gone.
Bytes normalized(const Bytes& bytes, const AVCodecParameters* parameters) {
  auto packet = test::make_packet(bytes);
  return payload::matroska_normalized_payload(packet.get(), parameters);
}

// Builds one AAC-LC ADTS frame of two channels at 48 kHz: a 7-byte header, two check bytes and the
// payload. The low bit of the second byte is 0, which announces the check bytes, so a reader has
// to skip 9 bytes and not 7. The check bytes are fixed, not computed from the payload.
Bytes adts_with_crc(const Bytes& payload) {
  // The ADTS length field counts the header too, and its 13 bits are spread over three bytes. For
  // a 3-byte payload the length is 12, which gives 0x80, 0x01 and 0x9F for the fourth to sixth
  // bytes.
  const std::size_t length = 9 + payload.size();
  Bytes frame{0xFF, 0xF0, 0x4C, static_cast<std::uint8_t>(0x80 | (length >> 11)),
              static_cast<std::uint8_t>(length >> 3), static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
              0xFC, 0x12, 0x34};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Each block sets up one codec and then changes one condition at a time, so that a differing
// result can be traced to that condition. Where a packet cannot be reduced, the codecs differ: AAC
// and H.264 give the bytes back unchanged, while the disc PCM formats give an empty result.
TEST(MatroskaPayload, ComparisonFormsByCodec) {
  auto aac = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  aac->profile = FF_PROFILE_AAC_LOW;
  const Bytes adts = adts_with_crc({1, 2, 3});
  Bytes two = adts;
  // Two whole frames in one packet lose both headers, and their payloads are joined in order.
  two.insert(two.end(), adts.begin(), adts.end());
  EXPECT_EQ(normalized(two, aac.get()), (Bytes{1, 2, 3, 1, 2, 3}));
  // The second frame still declares 12 bytes but only 11 are left. The whole packet then comes
  // back untouched, including the first frame, which could have been stripped alone.
  const Bytes torn(two.begin(), two.end() - 1);
  EXPECT_EQ(normalized(torn, aac.get()), torn);
  aac->profile = FF_PROFILE_AAC_HE;
  EXPECT_EQ(normalized(adts, aac.get()), adts);
  // Going back to the low complexity profile leaves the extradata as the only difference from the
  // first check, so it alone accounts for the ADTS headers being kept.
  aac->profile = FF_PROFILE_AAC_LOW;
  test::set_extradata(aac.get(), {0x11, 0x90});
  EXPECT_EQ(normalized(adts, aac.get()), adts);

  auto dvd = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_DVD);
  // Three header bytes are dropped from a DVD PCM packet. A packet that holds nothing but the
  // header gives an empty result.
  EXPECT_EQ(normalized({0, 1, 0x80, 7, 8}, dvd.get()), (Bytes{7, 8}));
  EXPECT_TRUE(normalized({0, 1, 0x80}, dvd.get()).empty());

  auto bluray = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_BLURAY);
  av_channel_layout_from_mask(&bluray->ch_layout, AV_CH_LAYOUT_MONO);
  bluray->sample_rate = 48000;
  bluray->bits_per_raw_sample = 16;
  // The 4-byte Blu-ray header gives a data size of 4, then 0x11 for mono at 48 kHz and 0x40 for 16
  // bits. Blu-ray PCM stores an even number of channels, so the mono sample 5, 6 is followed by
  // the padding 9, 9, which has to go.
  EXPECT_EQ(normalized({0, 4, 0x11, 0x40, 5, 6, 9, 9}, bluray.get()), (Bytes{5, 6}));
  // 0x31 announces stereo while the parameters say mono. The packet contradicts its stream and
  // yields nothing.
  EXPECT_TRUE(normalized({0, 4, 0x31, 0x40, 5, 6, 9, 9}, bluray.get()).empty());

  const Bytes annexb{0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65, 0x88};
  const Bytes prefixed{0, 0, 0, 2, 0x09, 0x10, 0, 0, 0, 2, 0x65, 0x88};
  auto h264 = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  EXPECT_EQ(normalized(annexb, h264.get()), annexb);  // no extradata: copied as it is
  test::set_extradata(h264.get(), {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE});
  // With Annex-B extradata each start code is replaced by a 4-byte big-endian length. Both units
  // here are 2 bytes long, so 0, 0, 1 becomes 0, 0, 0, 2 twice.
  EXPECT_EQ(normalized(annexb, h264.get()), prefixed);
  // A packet that already has length prefixes must pass through unchanged, or its lengths would be
  // wrapped a second time.
  EXPECT_EQ(normalized(prefixed, h264.get()), prefixed);
  // A leading 1 marks an avcC record instead of start codes. This one lists no parameter sets, and
  // its presence is enough to leave the packet as it is.
  test::set_extradata(h264.get(), {1, 0x42, 0, 0x1E, 0xFF, 0xE0, 0});
  EXPECT_EQ(normalized(annexb, h264.get()), annexb);
  auto hevc = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC);
  test::set_extradata(hevc.get(), {0, 0, 0, 1, 0x40, 0x01});
  // The start code rewrite belongs to H.264: HEVC packets keep their start codes even when the
  // extradata has them too.
  EXPECT_EQ(normalized(annexb, hevc.get()), annexb);

  EXPECT_EQ(normalized(adts, nullptr), adts);
  // Here `aac` still has its extradata. An empty packet and a null packet both give an empty
  // result, and null parameters above leave the bytes as they are.
  EXPECT_TRUE(normalized({}, aac.get()).empty());
  EXPECT_TRUE(payload::matroska_normalized_payload(nullptr, aac.get()).empty());
}

// Builds audio parameters for the equivalence table. The bit depth goes into
// `bits_per_coded_sample`, and 0 leaves it unset.
test::Parameters audio(AVCodecID codec, int bits = 0, int rate = 48000, std::uint64_t mask = AV_CH_LAYOUT_STEREO) {
  auto parameters = test::make_parameters(AVMEDIA_TYPE_AUDIO, codec);
  parameters->bits_per_coded_sample = bits;
  parameters->sample_rate = rate;
  av_channel_layout_from_mask(&parameters->ch_layout, mask);
  return parameters;
}

TEST(MatroskaPayload, CodecEquivalence) {
  // The output entries keep the default 48000 Hz stereo even where the source is 7.1 or 96000 Hz.
  // The results therefore depend on the output's codec and on the source's own codec, depth, rate
  // and layout, not on the two sides agreeing in rate or channels.
  const struct {
    const char* name;
    test::Parameters source;
    test::Parameters output;
    bool equivalent;
  } cases[] = {
      {"same codec", audio(AV_CODEC_ID_AC3), audio(AV_CODEC_ID_AC3), true},
      {"different codecs", audio(AV_CODEC_ID_AAC), audio(AV_CODEC_ID_MP3), false},
      {"DVD 16-bit", audio(AV_CODEC_ID_PCM_DVD, 16), audio(AV_CODEC_ID_PCM_S16BE), true},
      {"DVD 20-bit", audio(AV_CODEC_ID_PCM_DVD, 20), audio(AV_CODEC_ID_PCM_S16BE), false},
      {"DVD to S24BE", audio(AV_CODEC_ID_PCM_DVD, 16), audio(AV_CODEC_ID_PCM_S24BE), false},
      {"Blu-ray 24-bit 7.1", audio(AV_CODEC_ID_PCM_BLURAY, 24, 48000, AV_CH_LAYOUT_7POINT1),
       audio(AV_CODEC_ID_PCM_S24BE), true},
      {"Blu-ray 24-bit 7.1 at 44100 Hz", audio(AV_CODEC_ID_PCM_BLURAY, 24, 44100, AV_CH_LAYOUT_7POINT1),
       audio(AV_CODEC_ID_PCM_S24BE), false},
      {"Blu-ray 16-bit to S24BE", audio(AV_CODEC_ID_PCM_BLURAY, 16), audio(AV_CODEC_ID_PCM_S24BE), false},
      {"Blu-ray 16-bit", audio(AV_CODEC_ID_PCM_BLURAY, 16, 96000), audio(AV_CODEC_ID_PCM_S16BE), true},
      {"Dolby E", audio(AV_CODEC_ID_DOLBY_E), audio(AV_CODEC_ID_PCM_S24LE), true},
      {"SMPTE 302M", audio(AV_CODEC_ID_S302M), audio(AV_CODEC_ID_PCM_S24LE), true},
      {"SMPTE 302M to S24BE", audio(AV_CODEC_ID_S302M), audio(AV_CODEC_ID_PCM_S24BE), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload::matroska_codec_equivalent(c.source.get(), c.output.get()), c.equivalent) << c.name;
  }
  // The codec id matches AC-3 on the other side, so the media type is the only reason for the
  // refusal.
  auto video = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AC3);
  auto ac3 = audio(AV_CODEC_ID_AC3);
  EXPECT_FALSE(payload::matroska_codec_equivalent(video.get(), ac3.get()));
  EXPECT_FALSE(payload::matroska_codec_equivalent(nullptr, ac3.get()));
  EXPECT_FALSE(payload::matroska_codec_equivalent(ac3.get(), nullptr));
}

TEST(MatroskaPayload, ExtradataEquivalence) {
  // The two sides differ in media type and codec on purpose: outside the parsed formats extradata
  // is compared byte by byte, whatever the codecs are.
  auto a = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG2VIDEO);
  auto b = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AC3);
  EXPECT_TRUE(payload::matroska_extradata_equivalent(a.get(), b.get()));  // both empty
  test::set_extradata(a.get(), {1, 2, 3});
  EXPECT_FALSE(payload::matroska_extradata_equivalent(a.get(), b.get()));
  test::set_extradata(b.get(), {1, 2, 3});
  EXPECT_TRUE(payload::matroska_extradata_equivalent(a.get(), b.get()));
  test::set_extradata(b.get(), {1, 2, 4});
  EXPECT_FALSE(payload::matroska_extradata_equivalent(a.get(), b.get()));

  const Bytes sps{0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
  const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
  // Header of an avcC record: version, profile, compatibility, level, then 0xFF for 4-byte lengths
  // and 0xE1 for one SPS. The SPS and the PPS that follow each have a 16-bit length in front.
  Bytes avcc{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, static_cast<std::uint8_t>(sps.size())};
  avcc.insert(avcc.end(), sps.begin(), sps.end());
  avcc.insert(avcc.end(), {1, 0, static_cast<std::uint8_t>(pps.size())});
  avcc.insert(avcc.end(), pps.begin(), pps.end());
  // The same units behind start codes, with the PPS first. Equivalence has to hold across both the
  // different framing and the different order.
  Bytes annexb_pps_first{0, 0, 0, 1};
  annexb_pps_first.insert(annexb_pps_first.end(), pps.begin(), pps.end());
  annexb_pps_first.insert(annexb_pps_first.end(), {0, 0, 0, 1});
  annexb_pps_first.insert(annexb_pps_first.end(), sps.begin(), sps.end());
  Bytes other_pps = annexb_pps_first;
  // Index 6 is the third byte of the PPS, after the 4-byte start code, so the framing stays valid
  // and only the content differs.
  other_pps[6] = 0xEF;

  auto h264_a = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  auto h264_b = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  test::set_extradata(h264_a.get(), avcc);
  test::set_extradata(h264_b.get(), annexb_pps_first);
  EXPECT_TRUE(payload::matroska_extradata_equivalent(h264_a.get(), h264_b.get()));
  test::set_extradata(h264_b.get(), other_pps);
  EXPECT_FALSE(payload::matroska_extradata_equivalent(h264_a.get(), h264_b.get()));
  // The matching extradata is put back first, so that the codec id is the only thing that differs
  // in the next check.
  test::set_extradata(h264_b.get(), annexb_pps_first);
  h264_b->codec_id = AV_CODEC_ID_HEVC;
  EXPECT_FALSE(payload::matroska_extradata_equivalent(h264_a.get(), h264_b.get()));
  h264_b->codec_id = AV_CODEC_ID_H264;
  // A side without extradata does not match one that has it. Two empty sides, in contrast, were
  // accepted at the start of this test.
  test::set_extradata(h264_b.get(), {});
  EXPECT_FALSE(payload::matroska_extradata_equivalent(h264_a.get(), h264_b.get()));
}

// An hvcC record: 23 header bytes and three arrays of one unit each.
Bytes hvcc(bool complete) {
  Bytes record{1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5D, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 3};
  // The top bit of an array's first byte is its completeness flag, and the low six bits are the
  // unit type.
  const std::uint8_t flag = complete ? 0x80 : 0;
  for (const Bytes& unit : {Bytes{0x40, 0x01, 0x0C}, Bytes{0x42, 0x01, 0x01, 0x60}, Bytes{0x44, 0x01, 0xC1}}) {
    // An HEVC unit type sits above the lowest bit of the first header byte: 0x40, 0x42 and 0x44
    // give 32, 33 and 34, for VPS, SPS and PPS. After the type come a 16-bit unit count of 1 and a
    // 16-bit length, so with the flag set the VPS array starts with 0xA0.
    record.insert(record.end(), {static_cast<std::uint8_t>(flag | (unit[0] >> 1)), 0, 1, 0,
                                 static_cast<std::uint8_t>(unit.size())});
    record.insert(record.end(), unit.begin(), unit.end());
  }
  return record;
}

// Muxers may set the completeness flag differently for the same parameter sets, so it must not
// count as a change. Other header bytes, the units and the record's length still count.
TEST(MatroskaPayload, HevcRecordsDifferingOnlyInCompletenessAreEquivalent) {
  auto a = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC);
  auto b = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC);
  test::set_extradata(a.get(), hvcc(true));
  test::set_extradata(b.get(), hvcc(false));
  EXPECT_TRUE(payload::matroska_extradata_equivalent(a.get(), b.get()));

  Bytes other_header = hvcc(false);
  // Byte 12 holds the level as 30 times its number, so 0x5D (93) is level 3.1 and 0x5A (90) is
  // level 3.
  other_header[12] = 0x5A;  // another level
  test::set_extradata(b.get(), other_header);
  EXPECT_FALSE(payload::matroska_extradata_equivalent(a.get(), b.get()));
  // The flags equal those of `a` again, so the one extra byte at the end is the only difference.
  Bytes trailing = hvcc(true);
  trailing.push_back(0);
  test::set_extradata(b.get(), trailing);
  EXPECT_FALSE(payload::matroska_extradata_equivalent(a.get(), b.get()));
  Bytes other_pps = hvcc(true);
  other_pps.back() = 0xC3;
  test::set_extradata(b.get(), other_pps);
  EXPECT_FALSE(payload::matroska_extradata_equivalent(a.get(), b.get()));
}

// The stream tag has to match in case, spelling and length, and it counts only on a 24-bit
// little-endian PCM stream.
TEST(MatroskaPayload, BitstreamAudioOriginIsMatchedExactly) {
  const struct {
    const char* value;
    AVCodecID codec;
  } values[] = {
      {"dolby_e", AV_CODEC_ID_DOLBY_E}, {"s302m", AV_CODEC_ID_S302M}, {"Dolby_E", AV_CODEC_ID_NONE},
      {"dolbye", AV_CODEC_ID_NONE},     {"S302M", AV_CODEC_ID_NONE},  {"s302m ", AV_CODEC_ID_NONE},
      {"", AV_CODEC_ID_NONE},
  };
  test::StreamHolder holder;
  holder.stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  holder.stream->codecpar->codec_id = AV_CODEC_ID_PCM_S24LE;
  AVCodecID codec = AV_CODEC_ID_NONE;
  // No tag has been set yet, so being PCM of the right kind is not enough.
  EXPECT_FALSE(payload::bitstream_audio_origin(holder.stream, &codec));
  for (const auto& v : values) {
    av_dict_set(&holder.stream->metadata, payload::kBitstreamAudioOriginKey, v.value, 0);
    // Reset on each pass, since a codec left over from the entry before would hide a wrong result.
    codec = AV_CODEC_ID_NONE;
    EXPECT_EQ(payload::bitstream_audio_origin(holder.stream, &codec), v.codec != AV_CODEC_ID_NONE) << v.value;
    EXPECT_EQ(codec, v.codec) << v.value;
  }
  av_dict_set(&holder.stream->metadata, payload::kBitstreamAudioOriginKey, "dolby_e", 0);
  // The codec pointer may be null when the caller only wants the yes or no answer.
  EXPECT_TRUE(payload::bitstream_audio_origin(holder.stream, nullptr));
  // The tag still says `dolby_e`. Changing the byte order of the samples is enough for it to be
  // ignored.
  holder.stream->codecpar->codec_id = AV_CODEC_ID_PCM_S24BE;
  EXPECT_FALSE(payload::bitstream_audio_origin(holder.stream, &codec));
  EXPECT_FALSE(payload::bitstream_audio_origin(nullptr, &codec));
}

// Makes the first 37 bytes of a PNG: the signature, an IHDR chunk and the start of the next chunk.
// Width and height stand at offsets 16 and 20.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    // PNG stores sizes with the highest byte first, so 1920 is written as 0, 0, 7, 0x80.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  png.insert(png.end(), {8, 2, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0});  // rest of IHDR, CRC, next chunk
  return png;
}

// An input stream carrying `picture` as its attached picture.
void attach(AVStream* stream, AVCodecID codec, const Bytes& picture, int width = 0, int height = 0) {
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = codec;
  stream->codecpar->width = width;
  stream->codecpar->height = height;
  stream->disposition = AV_DISPOSITION_ATTACHED_PIC;
  // Releases the picture of an earlier call, since a test attaches two pictures to the same stream
  // in turn.
  av_packet_unref(&stream->attached_pic);
  av_new_packet(&stream->attached_pic, static_cast<int>(picture.size()));
  // The data pointer of an empty vector may be null, which `memcpy` does not allow even for zero
  // bytes.
  if (!picture.empty()) std::memcpy(stream->attached_pic.data, picture.data(), picture.size());
}

// The codec parameters give no size, so it has to come from the PNG header. It is written to the
// input stream as well as to the output.
TEST(AttachedArtwork, PngWithoutSizeBecomesAnAttachment) {
  test::StreamHolder input, output;
  const Bytes png = png_header(1920, 1080);
  attach(input.stream, AV_CODEC_ID_PNG, png);
  // An existing MIME type is replaced by the one that fits the codec, unlike an existing file
  // name, which is kept.
  av_dict_set(&output.stream->metadata, "mimetype", "application/octet-stream", 0);
  ASSERT_TRUE(payload::prepare_attached_artwork(output.stream, input.stream, true));
  const AVCodecParameters* out = output.stream->codecpar;
  EXPECT_EQ(input.stream->codecpar->width, 1920);
  EXPECT_EQ(out->width, 1920);
  EXPECT_EQ(out->height, 1080);
  EXPECT_EQ(out->codec_type, AVMEDIA_TYPE_ATTACHMENT);
  EXPECT_EQ(out->codec_id, AV_CODEC_ID_NONE);
  // An attachment has no packets of its own in Matroska, so the whole picture travels in the
  // extradata.
  ASSERT_EQ(out->extradata_size, static_cast<int>(png.size()));
  EXPECT_EQ(Bytes(out->extradata, out->extradata + out->extradata_size), png);
  EXPECT_STREQ(av_dict_get(output.stream->metadata, "filename", nullptr, 0)->value, "cover.png");
  EXPECT_STREQ(av_dict_get(output.stream->metadata, "mimetype", nullptr, 0)->value, "image/png");
}

TEST(AttachedArtwork, RefusalsAndKeptNames) {
  {  // a PNG size beyond the limit is not taken, and a picture without size is refused
    test::StreamHolder input, output;
    attach(input.stream, AV_CODEC_ID_PNG, png_header(40000, 1080));
    EXPECT_FALSE(payload::prepare_attached_artwork(output.stream, input.stream, true));
    // The height of 1080 would be acceptable alone, but neither value is stored when one of them
    // is refused.
    EXPECT_EQ(input.stream->codecpar->width, 0);
    EXPECT_EQ(input.stream->codecpar->height, 0);
    EXPECT_EQ(output.stream->codecpar->extradata_size, 0);
  }
  {  // a truncated PNG header changes nothing
    test::StreamHolder input;
    const Bytes png = png_header(640, 480);
    // The 32 bytes still hold both sizes, at offsets 16 to 23, but stop one byte short of the end
    // of the IHDR chunk's CRC. The size is left at 0 even though it could be read.
    attach(input.stream, AV_CODEC_ID_PNG, Bytes(png.begin(), png.begin() + 32));
    payload::recover_artwork_dimensions(input.stream);
    EXPECT_EQ(input.stream->codecpar->width, 0);
  }
  {  // JPEG keeps an existing file name and gets its MIME type
    test::StreamHolder input, output;
    attach(input.stream, AV_CODEC_ID_MJPEG, {0xFF, 0xD8, 0xFF, 0xD9}, 64, 48);
    av_dict_set(&output.stream->metadata, "filename", "front.jpeg", 0);
    ASSERT_TRUE(payload::prepare_attached_artwork(output.stream, input.stream, true));
    EXPECT_STREQ(av_dict_get(output.stream->metadata, "filename", nullptr, 0)->value, "front.jpeg");
    EXPECT_STREQ(av_dict_get(output.stream->metadata, "mimetype", nullptr, 0)->value, "image/jpeg");
  }
  {  // without copying only the size is taken
    test::StreamHolder input, output;
    attach(input.stream, AV_CODEC_ID_MJPEG, {0xFF, 0xD8, 0xFF, 0xD9}, 64, 48);
    output.stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    output.stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    ASSERT_TRUE(payload::prepare_attached_artwork(output.stream, input.stream, false));
    EXPECT_EQ(output.stream->codecpar->width, 64);
    EXPECT_EQ(output.stream->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    // The output stays a video stream and gets no file name or MIME type, as these belong to the
    // attachment form.
    EXPECT_EQ(output.stream->metadata, nullptr);
  }
  {  // other picture codecs and missing pictures are refused
    test::StreamHolder input, output;
    // Size and data are both present, so the refusal comes from the codec alone. The next picture
    // has an accepted codec and a size but no bytes.
    attach(input.stream, AV_CODEC_ID_GIF, {1, 2, 3}, 8, 8);
    EXPECT_FALSE(payload::prepare_attached_artwork(output.stream, input.stream, true));
    attach(input.stream, AV_CODEC_ID_MJPEG, {}, 8, 8);
    EXPECT_FALSE(payload::prepare_attached_artwork(output.stream, input.stream, true));
  }
  {  // ordinary video streams need nothing
    test::StreamHolder input, output;
    input.stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    input.stream->codecpar->codec_id = AV_CODEC_ID_H264;
    EXPECT_TRUE(payload::prepare_attached_artwork(output.stream, input.stream, true));
    EXPECT_EQ(output.stream->codecpar->extradata_size, 0);
    // A null input stream counts as having no artwork, which is success and not a refusal.
    EXPECT_TRUE(payload::prepare_attached_artwork(output.stream, nullptr, true));
  }
}

// SMPTE 302M from FFmpeg's encoder in a transport stream takes its Matroska
// parameters, which count as its equivalent.
TEST(MatroskaPayload, S302mStreamBecomes24BitPcm) {
  clips::ScratchFolder scratch;
  const auto path = scratch / "s302m.ts";
  // FFmpeg treats its SMPTE 302M encoder as experimental and refuses to use it without `-strict
  // -2`.
  ASSERT_TRUE(clips::make_clip({"-f", "lavfi", "-i", "sine=d=0.1:r=48000", "-ac", "2", "-c:a", "s302m",
                                  "-strict", "-2", "-f", "mpegts"},
                                 path));
  test::DemuxedStream stream = test::read_first_stream(path);
  ASSERT_TRUE(stream.parameters);
  ASSERT_EQ(stream.parameters->codec_id, AV_CODEC_ID_S302M);
  auto output = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_NONE);
  // The conversion changes its argument in place. It works on a copy so that the demuxed
  // parameters stay available for the comparison below.
  avcodec_parameters_copy(output.get(), stream.parameters.get());
  ASSERT_TRUE(payload::normalize_pcm_parameters_for_matroska(output.get()));
  EXPECT_EQ(output->codec_id, AV_CODEC_ID_PCM_S24LE);
  EXPECT_EQ(output->sample_rate, 48000);
  // Packed 24-bit samples take 3 bytes per channel, so the two channels asked for above make a
  // block of 6 bytes.
  EXPECT_EQ(output->block_align, 3 * output->ch_layout.nb_channels);
  EXPECT_TRUE(payload::matroska_codec_equivalent(stream.parameters.get(), output.get()));
  // Not a packet rule: SMPTE 302M packets are compared as they are.
  ASSERT_FALSE(stream.packets.empty());
  EXPECT_EQ(payload::matroska_normalized_payload(stream.packets[0].get(), stream.parameters.get()),
            test::packet_bytes(stream.packets[0].get()));
}

// HEVC from a transport stream carries Annex-B parameter sets; its Matroska
// parameters take the hvcC record made from them, which counts as the same
// configuration, while a record with another level does not.
TEST(MatroskaPayload, HevcAnnexBConfigurationBecomesItsHvccRecord) {
  clips::ScratchFolder scratch;
  const auto path = scratch / "hevc.ts";
  ASSERT_TRUE(clips::make_clip({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-frames:v", "3", "-c:v",
                                "libx265", "-x265-params", "log-level=error", "-f", "mpegts"},
                               path));
  test::DemuxedStream stream = test::read_first_stream(path);
  ASSERT_TRUE(stream.parameters);
  ASSERT_EQ(stream.parameters->codec_id, AV_CODEC_ID_HEVC);
  // Makes sure there is more than a bare start code before the first byte is read.
  ASSERT_GT(stream.parameters->extradata_size, 4);
  ASSERT_EQ(stream.parameters->extradata[0], 0);  // Annex-B
  auto output = test::make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE);
  avcodec_parameters_copy(output.get(), stream.parameters.get());
  ASSERT_TRUE(payload::normalize_hevc_parameters_for_matroska(output.get()));
  // 23 bytes is the fixed part of an hvcC record. Its first byte is the version, 1, which tells it
  // apart from the 0 that opens a start code.
  ASSERT_GE(output->extradata_size, 23);
  EXPECT_EQ(output->extradata[0], 1);
  EXPECT_TRUE(payload::matroska_extradata_equivalent(stream.parameters.get(), output.get()));
  // A record is kept as it is.
  const Bytes record(output->extradata, output->extradata + output->extradata_size);
  ASSERT_TRUE(payload::normalize_hevc_parameters_for_matroska(output.get()));
  EXPECT_EQ(Bytes(output->extradata, output->extradata + output->extradata_size), record);

  Bytes other_level = record;
  // Flipping the lowest bit always changes the level byte, whatever level the encoder chose.
  other_level[12] ^= 1;
  test::set_extradata(output.get(), other_level);
  EXPECT_FALSE(payload::matroska_extradata_equivalent(stream.parameters.get(), output.get()));
  // Start codes with no readable SPS behind them cannot become a record.
  test::set_extradata(output.get(), {0, 0, 0, 1, 0x44, 0x01, 0xC1});
  // The only unit is a PPS, as 0x44 >> 1 is 34.
  EXPECT_FALSE(payload::normalize_hevc_parameters_for_matroska(output.get()));
}

// A partial last AAC frame: its source's clock tells the samples it plays
// only where it counts samples; a Matroska output marks
// the rest as padding, and the packet then plays, and may sit within half
// of, what it plays. Times of 1024 samples at 48 kHz: 21333 us.
TEST(MatroskaPayload, PartialAudioFrameKeptByAMatroskaOutput) {
  // `keeps` selects a Matroska output, otherwise MP4. `recorded` is the sample count expected from
  // the source's clock, with 0 for unknown, `discarded` is the padding marked at the end of the
  // packet, and `played_us` is the resulting time.
  struct Case {
    const char* name;
    AVCodecID codec;
    AVRational clock;
    std::int64_t duration;
    bool keeps;
    std::int64_t recorded;
    std::int64_t discarded;
    std::int64_t played_us;
  };
  // A duration of 1400 at 1/96000 is 700 samples at 48 kHz, the same as 700 at 1/48000. 1024 - 700
  // leaves 324 to discard, and 700 / 48000 s is 14583 us, rounded down. An MP2 frame of 1152
  // samples lasts 24000 us.
  const Case cases[] = {
      {"partial frame on a sample clock", AV_CODEC_ID_AAC, {1, 48000}, 700, true, 700, 324, 14583},
      {"partial frame on a finer clock", AV_CODEC_ID_AAC, {1, 96000}, 1400, true, 700, 324, 14583},
      {"into an MP4, which keeps its own lengths", AV_CODEC_ID_AAC, {1, 48000}, 700, false, 700, 0, 21333},
      {"whole frame", AV_CODEC_ID_AAC, {1, 48000}, 1024, true, 1024, 0, 21333},
      {"milliseconds tell nothing", AV_CODEC_ID_AAC, {1, 1000}, 15, true, 0, 0, 21333},
      {"other codecs count their own units", AV_CODEC_ID_MP2, {1, 48000}, 700, true, 0, 0, 24000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parameters = test::make_parameters(AVMEDIA_TYPE_AUDIO, c.codec);
    parameters->sample_rate = 48000;
    parameters->frame_size = c.codec == AV_CODEC_ID_AAC ? 1024 : 1152;
    auto packet = test::make_packet(Bytes(64, 0x21));
    packet->duration = c.duration;
    const std::int64_t recorded = payload::recorded_played_samples(*packet, *parameters, c.clock);
    EXPECT_EQ(recorded, c.recorded);
    // Matroska's milliseconds would lose the length; MP4 keeps it in its sample table.
    ffmpeg::MuxedOutput output;
    ASSERT_GE(output.create("partial.out", c.keeps ? "matroska" : "mp4"), 0);
    // This marks the packet itself, so it has to come before the side data and the times are read.
    ASSERT_TRUE(output.hand_over_played_samples(*packet, *parameters, recorded));
    std::size_t size = 0;
    const std::uint8_t* skip = av_packet_get_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
    // In FFmpeg's skip side data the first 32-bit little-endian number counts samples to drop at
    // the start, and the second, at offset 4, those at the end. A packet without side data counts
    // as 0.
    EXPECT_EQ(skip != nullptr ? static_cast<std::int64_t>(AV_RL32(skip + 4)) : 0, c.discarded);
    EXPECT_EQ(payload::audio_packet_us(*packet, *parameters, 0), c.played_us);
    // The tolerance follows the shortened time, not the full frame: 14583 / 2 gives 7291 us, while
    // a whole frame gives 10666.
    EXPECT_EQ(payload::audio_half_frame_us(*packet, *parameters, 0), c.played_us / 2);
    // Handed over twice, the mark stays as it was.
    ASSERT_TRUE(output.hand_over_played_samples(*packet, *parameters, recorded));
    EXPECT_EQ(payload::audio_packet_us(*packet, *parameters, 0), c.played_us);
  }
}

}  // namespace
}  // namespace veltrane::media
