#include "media/foundation/payload/pcm_matroska.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/media/foundation/ffmpeg_clips.h"
#include "tests/media/foundation/payload_test_support.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace veltrane::media {
namespace {

using test::Bytes;

test::Parameters bluray_parameters(std::uint64_t mask, int bits, int rate) {
  auto parameters = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_BLURAY);
  av_channel_layout_from_mask(&parameters->ch_layout, mask);
  parameters->bits_per_coded_sample = bits;
  parameters->sample_rate = rate;
  return parameters;
}

// A Blu-ray packet whose coded sample (f, c) holds bytes {f, c, 0xA0 | c}.
Bytes bluray_packet(std::uint8_t byte2, std::uint8_t byte3, int coded, int bytes_per_sample, int frames) {
  const int payload = coded * bytes_per_sample * frames;
  Bytes packet{static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload), byte2, byte3};
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < coded; ++c) {
      const Bytes sample{static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(c),
                         static_cast<std::uint8_t>(0xA0 | c)};
      packet.insert(packet.end(), sample.begin(), sample.begin() + bytes_per_sample);
    }
  }
  return packet;
}

Bytes sample(int f, int c, int bytes_per_sample) {
  const Bytes s{static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(0xA0 | c)};
  return Bytes(s.begin(), s.begin() + bytes_per_sample);
}

TEST(PcmBluray, FivePointOneReordersToCanonicalAndRestoresExactly) {
  auto source = bluray_parameters(AV_CH_LAYOUT_5POINT1, 24, 48000);
  const Bytes original = bluray_packet(0x91, 0xC0, 6, 3, 2);
  auto packet = test::make_packet(original);
  packet->pts = 900;
  packet->stream_index = 1;

  Bytes expected;  // FL FR FC LFE SL SR: the coded order is FL FR FC SL SR LFE
  for (int f = 0; f < 2; ++f) {
    for (int c : {0, 1, 2, 5, 3, 4}) {
      const Bytes s = sample(f, c, 3);
      expected.insert(expected.end(), s.begin(), s.end());
    }
  }
  EXPECT_EQ(payload::normalized_pcm_bluray_payload(packet.get(), source.get()), expected);

  ASSERT_TRUE(payload::normalize_pcm_packet_for_matroska(packet.get(), source.get()));
  EXPECT_EQ(test::packet_bytes(packet.get()), expected);
  EXPECT_EQ(packet->pts, 900);
  EXPECT_EQ(packet->stream_index, 1);

  auto matroska = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_BLURAY);
  avcodec_parameters_copy(matroska.get(), source.get());
  matroska->codec_tag = 0x1234;
  ASSERT_TRUE(payload::normalize_pcm_parameters_for_matroska(matroska.get()));
  EXPECT_EQ(matroska->codec_id, AV_CODEC_ID_PCM_S24BE);
  EXPECT_EQ(matroska->bits_per_raw_sample, 24);
  EXPECT_EQ(matroska->block_align, 18);
  EXPECT_EQ(matroska->codec_tag, 0u);

  for (int code : {9, 0}) {  // explicit, and derived from the layout
    auto restored = test::make_packet(expected);
    restored->pts = 900;
    ASSERT_TRUE(payload::restore_pcm_bluray_packet(restored.get(), matroska.get(), code));
    EXPECT_EQ(test::packet_bytes(restored.get()), original);
    EXPECT_EQ(restored->pts, 900);
  }
}

TEST(PcmBluray, MonoDropsAndRestoresZeroPadding) {
  auto source = bluray_parameters(AV_CH_LAYOUT_MONO, 16, 96000);
  auto packet = test::make_packet(bluray_packet(0x14, 0x40, 2, 2, 3));
  const Bytes normalized = payload::normalized_pcm_bluray_payload(packet.get(), source.get());
  EXPECT_EQ(normalized, (Bytes{0, 0, 1, 0, 2, 0}));

  auto matroska = bluray_parameters(AV_CH_LAYOUT_MONO, 16, 96000);
  ASSERT_TRUE(payload::normalize_pcm_parameters_for_matroska(matroska.get()));
  EXPECT_EQ(matroska->codec_id, AV_CODEC_ID_PCM_S16BE);
  EXPECT_EQ(matroska->block_align, 2);
  auto restored = test::make_packet(normalized);
  ASSERT_TRUE(payload::restore_pcm_bluray_packet(restored.get(), matroska.get(), 1));
  EXPECT_EQ(test::packet_bytes(restored.get()), (Bytes{0, 12, 0x14, 0x40, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(PcmBluray, RefusesStreamsAndPacketsItCannotConvertExactly) {
  const struct {
    const char* name;
    std::uint64_t mask;
    int bits;
    int rate;
  } streams[] = {
      {"20-bit", AV_CH_LAYOUT_STEREO, 20, 48000},
      {"44100 Hz", AV_CH_LAYOUT_STEREO, 16, 44100},
      {"5.1 with back channels", AV_CH_LAYOUT_5POINT1_BACK, 16, 48000},
      {"unknown bits", AV_CH_LAYOUT_STEREO, 0, 48000},
  };
  for (const auto& s : streams) {
    auto parameters = bluray_parameters(s.mask, s.bits, s.rate);
    EXPECT_FALSE(payload::pcm_bluray_is_losslessly_normalizable(parameters.get())) << s.name;
    EXPECT_FALSE(payload::normalize_pcm_parameters_for_matroska(parameters.get())) << s.name;
    EXPECT_EQ(parameters->codec_id, AV_CODEC_ID_PCM_BLURAY) << s.name;
  }
  auto unordered = bluray_parameters(AV_CH_LAYOUT_STEREO, 16, 48000);
  av_channel_layout_uninit(&unordered->ch_layout);
  av_channel_layout_default(&unordered->ch_layout, 2);
  unordered->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  EXPECT_FALSE(payload::pcm_bluray_is_losslessly_normalizable(unordered.get()));
  EXPECT_TRUE(payload::pcm_bluray_is_losslessly_normalizable(nullptr));

  auto surround = bluray_parameters(AV_CH_LAYOUT_5POINT1, 16, 48000);
  const Bytes good = bluray_packet(0x91, 0x40, 6, 2, 2);
  Bytes torn = good;
  torn.pop_back();
  const struct {
    const char* name;
    Bytes bytes;
  } packets[] = {
      {"header names stereo", bluray_packet(0x31, 0x40, 6, 2, 2)},
      {"header names 96000 Hz", bluray_packet(0x94, 0x40, 6, 2, 2)},
      {"header names 24 bits", bluray_packet(0x91, 0xC0, 6, 2, 2)},
      {"torn frame", torn},
      {"header only", Bytes{0, 0, 0x91, 0x40}},
      {"short header", Bytes{0, 0, 0x91}},
  };
  for (const auto& p : packets) {
    auto packet = test::make_packet(p.bytes);
    EXPECT_TRUE(payload::normalized_pcm_bluray_payload(packet.get(), surround.get()).empty()) << p.name;
    EXPECT_FALSE(payload::normalize_pcm_packet_for_matroska(packet.get(), surround.get())) << p.name;
    EXPECT_EQ(test::packet_bytes(packet.get()), p.bytes) << p.name;
  }
}

TEST(PcmBluray, RestoreRefusals) {
  auto stereo = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16BE);
  av_channel_layout_from_mask(&stereo->ch_layout, AV_CH_LAYOUT_STEREO);
  stereo->sample_rate = 48000;

  auto largest = test::make_packet(Bytes(65532, 1));
  EXPECT_TRUE(payload::restore_pcm_bluray_packet(largest.get(), stereo.get(), 3));
  EXPECT_EQ(largest->size, 65536);
  auto too_large = test::make_packet(Bytes(65536, 1));
  EXPECT_FALSE(payload::restore_pcm_bluray_packet(too_large.get(), stereo.get(), 3));
  EXPECT_EQ(too_large->size, 65536);

  auto packet = test::make_packet(Bytes(12, 1));
  EXPECT_FALSE(payload::restore_pcm_bluray_packet(packet.get(), stereo.get(), 2)) << "code without map";
  EXPECT_FALSE(payload::restore_pcm_bluray_packet(packet.get(), stereo.get(), 9)) << "5.1 code on a stereo track";
  auto odd = test::make_packet(Bytes(6, 1));
  EXPECT_FALSE(payload::restore_pcm_bluray_packet(odd.get(), stereo.get(), 3)) << "torn frame";
  auto empty = test::make_packet({});
  EXPECT_FALSE(payload::restore_pcm_bluray_packet(empty.get(), stereo.get(), 3));
  stereo->codec_id = AV_CODEC_ID_PCM_S16LE;
  EXPECT_FALSE(payload::restore_pcm_bluray_packet(packet.get(), stereo.get(), 3));
  EXPECT_EQ(test::packet_bytes(packet.get()), Bytes(12, 1));
}

TEST(PcmBluray, OriginKeysAndLayouts) {
  test::StreamHolder input, output;
  auto source = bluray_parameters(AV_CH_LAYOUT_5POINT1, 24, 48000);
  avcodec_parameters_copy(input.stream->codecpar, source.get());
  av_dict_set(&output.stream->metadata, payload::kPcmBlurayBitsKey, "16", 0);
  payload::mark_pcm_bluray_origin(output.stream, input.stream);
  EXPECT_STREQ(av_dict_get(output.stream->metadata, payload::kPcmBlurayBitsKey, nullptr, 0)->value, "24");
  EXPECT_STREQ(av_dict_get(output.stream->metadata, payload::kPcmBlurayLayoutKey, nullptr, 0)->value, "9");

  output.stream->codecpar->codec_id = AV_CODEC_ID_PCM_S24BE;
  int bits = 0, code = 0;
  ASSERT_TRUE(payload::pcm_bluray_origin(output.stream, &bits, &code));
  EXPECT_EQ(bits, 24);
  EXPECT_EQ(code, 9);

  const struct {
    const char* bits;
    const char* code;
    bool accepted;
  } values[] = {
      {"24", "9", true},   {"16", "11", true},  {"+24", "1", true}, {"24x", "9", false}, {"24", "9 ", false},
      {"24", "12", false}, {"24", "0", false},  {"20", "3", false}, {"", "3", false},    {"24", "-9", false},
      {"+", "3", false},   {"+-24", "3", false},
  };
  for (const auto& v : values) {
    av_dict_set(&output.stream->metadata, payload::kPcmBlurayBitsKey, v.bits, 0);
    av_dict_set(&output.stream->metadata, payload::kPcmBlurayLayoutKey, v.code, 0);
    EXPECT_EQ(payload::pcm_bluray_origin(output.stream, nullptr, nullptr), v.accepted) << v.bits << " / " << v.code;
  }
  output.stream->codecpar->codec_id = AV_CODEC_ID_PCM_S24LE;
  EXPECT_FALSE(payload::pcm_bluray_origin(output.stream, nullptr, nullptr));

  // A layout outside the table is recorded as 0.
  av_channel_layout_uninit(&input.stream->codecpar->ch_layout);
  av_channel_layout_from_mask(&input.stream->codecpar->ch_layout, AV_CH_LAYOUT_5POINT1_BACK);
  payload::mark_pcm_bluray_origin(output.stream, input.stream);
  EXPECT_STREQ(av_dict_get(output.stream->metadata, payload::kPcmBlurayLayoutKey, nullptr, 0)->value, "0");

  auto parameters = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S24BE);
  ASSERT_TRUE(payload::set_pcm_bluray_channel_layout(parameters.get(), 10));
  EXPECT_EQ(parameters->ch_layout.u.mask, AV_CH_LAYOUT_7POINT0);
  EXPECT_EQ(parameters->ch_layout.nb_channels, 7);
  EXPECT_FALSE(payload::set_pcm_bluray_channel_layout(parameters.get(), 12));
  EXPECT_EQ(parameters->ch_layout.nb_channels, 0);
  EXPECT_EQ(payload::pcm_bluray_coded_to_canonical(10), (std::vector<int>{0, 1, 2, 5, 3, 4, 6, -1}));
  EXPECT_TRUE(payload::pcm_bluray_coded_to_canonical(2).empty());
}

TEST(PcmDvd, SixteenBitLosesItsFrameHeader) {
  auto dvd = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_DVD);
  dvd->bits_per_raw_sample = 16;
  dvd->block_align = 4;
  auto packet = test::make_packet({0x00, 0x01, 0x80, 1, 2, 3, 4});
  packet->dts = 77;
  ASSERT_TRUE(payload::normalize_pcm_packet_for_matroska(packet.get(), dvd.get()));
  EXPECT_EQ(test::packet_bytes(packet.get()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(packet->dts, 77);
  auto header_only = test::make_packet({0x00, 0x01, 0x80});
  EXPECT_FALSE(payload::normalize_pcm_packet_for_matroska(header_only.get(), dvd.get()));

  auto twenty = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_DVD);
  twenty->bits_per_coded_sample = 20;
  twenty->bits_per_raw_sample = 16;  // the coded size decides
  EXPECT_FALSE(payload::normalize_pcm_parameters_for_matroska(twenty.get()));
  EXPECT_EQ(twenty->codec_id, AV_CODEC_ID_PCM_DVD);
  auto packet20 = test::make_packet({0x00, 0x01, 0x80, 1, 2, 3, 4});
  EXPECT_FALSE(payload::normalize_pcm_packet_for_matroska(packet20.get(), twenty.get()));

  ASSERT_TRUE(payload::normalize_pcm_parameters_for_matroska(dvd.get()));
  EXPECT_EQ(dvd->codec_id, AV_CODEC_ID_PCM_S16BE);
  EXPECT_EQ(dvd->bits_per_coded_sample, 16);
  EXPECT_EQ(dvd->block_align, 4);
}

TEST(PcmParameters, BitstreamAudioAndOtherCodecs) {
  auto dolby_e = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_DOLBY_E);
  ASSERT_TRUE(payload::normalize_pcm_parameters_for_matroska(dolby_e.get()));
  EXPECT_EQ(dolby_e->codec_id, AV_CODEC_ID_PCM_S24LE);
  EXPECT_EQ(dolby_e->sample_rate, 48000);
  EXPECT_EQ(dolby_e->ch_layout.nb_channels, 2);
  EXPECT_EQ(dolby_e->ch_layout.u.mask, AV_CH_LAYOUT_STEREO);
  EXPECT_EQ(dolby_e->bits_per_coded_sample, 24);
  EXPECT_EQ(dolby_e->bits_per_raw_sample, 24);
  EXPECT_EQ(dolby_e->block_align, 6);

  auto s302m = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_S302M);
  s302m->sample_rate = 96000;
  av_channel_layout_default(&s302m->ch_layout, 4);
  ASSERT_TRUE(payload::normalize_pcm_parameters_for_matroska(s302m.get()));
  EXPECT_EQ(s302m->sample_rate, 96000);
  EXPECT_EQ(s302m->block_align, 12);

  auto aac = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  aac->codec_tag = 0xFF;
  EXPECT_TRUE(payload::normalize_pcm_parameters_for_matroska(aac.get()));
  EXPECT_EQ(aac->codec_id, AV_CODEC_ID_AAC);
  EXPECT_EQ(aac->codec_tag, 0u);
  auto packet = test::make_packet({1, 2, 3});
  EXPECT_TRUE(payload::normalize_pcm_packet_for_matroska(packet.get(), aac.get()));
  EXPECT_EQ(test::packet_bytes(packet.get()), (Bytes{1, 2, 3}));
  EXPECT_FALSE(payload::normalize_pcm_packet_for_matroska(nullptr, aac.get()));
  EXPECT_FALSE(payload::normalize_pcm_parameters_for_matroska(nullptr));
}

// Transport streams written by FFmpeg's pcm_bluray encoder: the normalised
// payload equals what FFmpeg's decoder makes of the packet, and restoring it
// gives the source packet back byte for byte.
TEST(PcmBluray, EncoderOutputNormalisesAndRestoresLosslessly) {
  clips::ScratchFolder scratch;
  const struct {
    const char* layout;
    const char* format;
    int rate;
    int bits;
    int code;
  } clips[] = {
      {"mono", "s16", 96000, 16, 1},      {"3.0(back)", "s32", 48000, 24, 5},
      {"5.1(side)", "s32", 48000, 24, 9}, {"7.0", "s16", 192000, 16, 10},
      {"7.1", "s32", 48000, 24, 11},
  };
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.layout);
    const auto path = scratch / "clip.m2ts";
    ASSERT_TRUE(clips::make_clip({"-f", "lavfi", "-i", "sine=f=330:d=0.1:r=" + std::to_string(clip.rate), "-af",
                                    std::string("aformat=channel_layouts=") + clip.layout, "-c:a", "pcm_bluray",
                                    "-sample_fmt", clip.format, "-f", "mpegts"},
                                   path));
    test::DemuxedStream stream = test::read_first_stream(path);
    ASSERT_TRUE(stream.parameters);
    ASSERT_FALSE(stream.packets.empty());
    AVCodecParameters* source = stream.parameters.get();
    ASSERT_EQ(source->codec_id, AV_CODEC_ID_PCM_BLURAY);
    // 16-bit streams come out of probing without a sample size; the packet header has it.
    if (source->bits_per_coded_sample <= 0 && source->bits_per_raw_sample <= 0) {
      EXPECT_FALSE(payload::pcm_bluray_is_losslessly_normalizable(source));
      source->bits_per_raw_sample = clip.bits;
    }
    ASSERT_TRUE(payload::pcm_bluray_is_losslessly_normalizable(source));

    test::StreamHolder input, output;
    avcodec_parameters_copy(input.stream->codecpar, source);
    avcodec_parameters_copy(output.stream->codecpar, source);
    ASSERT_TRUE(payload::normalize_pcm_parameters_for_matroska(output.stream->codecpar));
    payload::mark_pcm_bluray_origin(output.stream, input.stream);
    int bits = 0, code = 0;
    ASSERT_TRUE(payload::pcm_bluray_origin(output.stream, &bits, &code));
    EXPECT_EQ(bits, clip.bits);
    EXPECT_EQ(code, clip.code);

    for (const auto& packet : stream.packets) {
      const Bytes original = test::packet_bytes(packet.get());
      const Bytes decoded = test::decode_big_endian(source, packet.get(), clip.bits / 8);
      ASSERT_FALSE(decoded.empty());
      EXPECT_EQ(payload::normalized_pcm_bluray_payload(packet.get(), source), decoded);

      auto copy = test::make_packet(original);
      ASSERT_TRUE(payload::normalize_pcm_packet_for_matroska(copy.get(), source));
      EXPECT_EQ(test::packet_bytes(copy.get()), decoded);
      ASSERT_TRUE(payload::restore_pcm_bluray_packet(copy.get(), output.stream->codecpar, code));
      EXPECT_EQ(test::packet_bytes(copy.get()), original);
    }
  }
}

TEST(PcmDvd, EncoderOutputLosesOnlyItsHeader) {
  clips::ScratchFolder scratch;
  const auto path = scratch / "clip.vob";
  ASSERT_TRUE(clips::make_clip(
      {"-f", "lavfi", "-i", "sine=f=330:d=0.1:r=48000", "-ac", "2", "-c:a", "pcm_dvd", "-f", "vob"}, path));
  test::DemuxedStream stream = test::read_first_stream(path);
  ASSERT_TRUE(stream.parameters);
  ASSERT_FALSE(stream.packets.empty());
  ASSERT_EQ(stream.parameters->codec_id, AV_CODEC_ID_PCM_DVD);
  for (const auto& packet : stream.packets) {
    const Bytes decoded = test::decode_big_endian(stream.parameters.get(), packet.get(), 2);
    ASSERT_FALSE(decoded.empty());
    auto copy = test::make_packet(test::packet_bytes(packet.get()));
    ASSERT_TRUE(payload::normalize_pcm_packet_for_matroska(copy.get(), stream.parameters.get()));
    EXPECT_EQ(test::packet_bytes(copy.get()), decoded);
  }
  ASSERT_TRUE(payload::normalize_pcm_parameters_for_matroska(stream.parameters.get()));
  EXPECT_EQ(stream.parameters->codec_id, AV_CODEC_ID_PCM_S16BE);
}

}  // namespace
}  // namespace veltrane::media
