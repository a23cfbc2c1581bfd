/*
 * Checks the ADTS side of the AAC payload code with hand-built packets: reading frames, carrying
 * their configuration into codec parameters, deriving it back from parameters, and reducing a
 * packet to bare payload. adts_frame() writes a header bit by bit and join() puts frames back to
 * back, so a test can spoil one field while the rest stays consistent. The tests share no state,
 * but within the apply and strip tests the steps work on the same codec parameters, so their order
 * matters.
 */
#include "media/foundation/payload/aac_adts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/media/foundation/payload_test_support.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace veltrane::media {
namespace {

using test::Bytes;

// Header fields of one test frame, with defaults that parse as stereo AAC-LC, so a test names just
// what it varies. Values are not range-checked: profile has two bits, index four, channels three
// and blocks two, and a wider value would spill into its neighbour.
struct AdtsFields {
  int profile = 1;  // AAC-LC
  int index = 3;    // 48000 Hz
  int channels = 2;
  bool crc = false;
  // Stored as the number of raw data blocks minus one: 0 is a single block, 1 the refused
  // two-block frame.
  int blocks = 0;
};

// The 13-bit length counts header and payload and is spread over three bytes as 2, 8 and 3 bits.
// With the defaults and a 3-byte payload it is 10, so bytes 3 to 5 become 0x80, 0x01 and 0x5F,
// where 0x80 holds the low two bits of channels.
Bytes adts_frame(const AdtsFields& f, const Bytes& payload) {
  const std::size_t header = f.crc ? 9 : 7;
  const std::size_t length = header + payload.size();
  Bytes frame{0xFF,
              static_cast<std::uint8_t>(0xF0 | (f.crc ? 0 : 1)),
              static_cast<std::uint8_t>((f.profile << 6) | (f.index << 2) | (f.channels >> 2)),
              static_cast<std::uint8_t>(((f.channels & 3) << 6) | (length >> 11)),
              static_cast<std::uint8_t>((length >> 3) & 0xFF),
              static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
              static_cast<std::uint8_t>(0xFC | f.blocks)};
  frame.reserve(length);
  // Two fixed bytes fill the checksum's place. They are not computed from the frame, so accepting
  // such a frame relies on a parser that does not verify them.
  if (f.crc) {
    frame.push_back(0xAB);
    frame.push_back(0xCD);
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The packet is a local and is freed on return, so the payload comes back as Bytes of its own.
std::optional<std::pair<payload::AdtsConfig, Bytes>> parse(const Bytes& bytes) {
  auto packet = test::make_packet(bytes);
  return payload::parse_adts_packet(packet.get());
}

TEST(AdtsPacket, ConcatenatesFramesOfOneConfiguration) {
  const Bytes a{1, 2, 3}, b{4, 5};
  // The headers differ in size, 7 and 9 bytes, which must not count as a change of configuration.
  auto parsed = parse(join(adts_frame({}, a), adts_frame({.crc = true}, b)));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first.sampling_frequency_index, 3);
  EXPECT_EQ(parsed->first.channel_configuration, 2);
  EXPECT_EQ(parsed->second, (Bytes{1, 2, 3, 4, 5}));  // CRC bytes dropped

  // Configuration 7 sets all three channel bits, split over bytes 2 and 3: with index 11 they are
  // 0x6D and 0xC0. A reader that dropped the high bit would report 3.
  auto seven = parse(adts_frame({.index = 11, .channels = 7}, a));
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->first.sampling_frequency_index, 11);
  EXPECT_EQ(seven->first.channel_configuration, 7);
}

TEST(AdtsPacket, RefusesAnythingButWholeLcFramesOfOneConfiguration) {
  const Bytes p{9, 9, 9, 9};
  const Bytes good = adts_frame({}, p);
  Bytes wrong_sync = good;
  wrong_sync[1] = 0xF3;  // layer field 1
  Bytes wrong_first = good;
  wrong_first[0] = 0xFE;
  Bytes too_long = good;
  too_long[4] = static_cast<std::uint8_t>(too_long[4] + 1);  // frame length 8 bytes beyond the packet
  Bytes header_only = adts_frame({}, {});
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 6)},
      {"wrong sync byte", wrong_first},
      {"wrong layer", wrong_sync},
      {"AAC Main", adts_frame({.profile = 0}, p)},
      {"SSR", adts_frame({.profile = 2}, p)},
      {"reserved rate index", adts_frame({.index = 13}, p)},
      {"channel configuration 0", adts_frame({.channels = 0}, p)},
      {"two raw data blocks", adts_frame({.blocks = 1}, p)},
      {"frame length beyond the packet", too_long},
      {"frame without payload", header_only},
      {"different channel configuration", join(good, adts_frame({.channels = 1}, p))},
      {"different rate", join(good, adts_frame({.index = 4}, p))},
      {"one byte into a further frame", join(good, Bytes{0xFF})},
      {"six bytes into a further frame", join(good, Bytes(good.begin(), good.begin() + 6))},
  };
  // The joined cases start with a whole valid frame, yet the packet is refused as a unit: no
  // payload from before the fault is handed out.
  for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes)) << c.name;
  EXPECT_FALSE(payload::parse_adts_packet(nullptr));
}

// Cuts the packet at each possible size. The frames take 9 + 20 = 29 and 7 + 30 = 37 bytes, so
// only sizes 29 and 66 end on a frame boundary; size 0 is refused too.
TEST(AdtsPacket, OnlyWholeFramePrefixesAreAccepted) {
  const Bytes first = adts_frame({.crc = true}, Bytes(20, 1));
  const Bytes packet = join(first, adts_frame({}, Bytes(30, 2)));
  for (std::size_t size = 0; size <= packet.size(); ++size) {
    const bool whole = size == first.size() || size == packet.size();
    EXPECT_EQ(parse(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(size))).has_value(), whole)
        << size;
  }
}

TEST(AdtsConfig, ApplyWritesAudioSpecificConfigAndMatches) {
  auto parameters = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  const payload::AdtsConfig stereo48{3, 2};
  EXPECT_FALSE(stereo48.matches(parameters.get()));
  // The two bytes pack object type (5 bits), rate index (4) and channels (4), then three zero
  // bits: 00010 0011 0010 000 is 0x11 0x90.
  ASSERT_TRUE(stereo48.apply(parameters.get()));
  ASSERT_EQ(parameters->extradata_size, 2);
  EXPECT_EQ(parameters->extradata[0], 0x11);  // object type 2, index 3, 2 channels
  EXPECT_EQ(parameters->extradata[1], 0x90);
  EXPECT_EQ(parameters->profile, FF_PROFILE_AAC_LOW);
  EXPECT_EQ(parameters->sample_rate, 48000);
  EXPECT_EQ(parameters->ch_layout.nb_channels, 2);
  EXPECT_TRUE(stereo48.matches(parameters.get()));
  EXPECT_FALSE((payload::AdtsConfig{4, 2}).matches(parameters.get()));

  // The extradata still says 48000 Hz here, so matches() must look at the sample rate field as
  // well.
  parameters->sample_rate = 44100;
  EXPECT_FALSE(stereo48.matches(parameters.get()));

  // Applying again replaces the earlier configuration. Channel configuration 7 stands for eight
  // channels, so the number is not a channel count.
  const payload::AdtsConfig wide{4, 7};
  ASSERT_TRUE(wide.apply(parameters.get()));
  EXPECT_EQ(parameters->extradata[0], 0x12);
  EXPECT_EQ(parameters->extradata[1], 0x38);
  EXPECT_EQ(parameters->ch_layout.nb_channels, 8);
  EXPECT_EQ(parameters->ch_layout.u.mask, AV_CH_LAYOUT_7POINT1_WIDE_BACK);
  EXPECT_TRUE(wide.matches(parameters.get()));
  parameters->codec_id = AV_CODEC_ID_MP3;
  EXPECT_FALSE(wide.matches(parameters.get()));

  EXPECT_FALSE((payload::AdtsConfig{3, 0}).apply(parameters.get()));
  EXPECT_FALSE((payload::AdtsConfig{13, 2}).apply(parameters.get()));
  EXPECT_FALSE((payload::AdtsConfig{3, 8}).matches(parameters.get()));
}

// A stream none of whose frames was read is given the configuration its
// parameters name: the one apply() would write back into them.
TEST(AdtsConfig, OfParametersNamesTheirRateAndChannels) {
  struct Case {
    AVCodecID codec;
    int sample_rate;
    int channels;
    std::optional<payload::AdtsConfig> expected;
  };
  const Case cases[] = {
      {AV_CODEC_ID_AAC, 44100, 1, payload::AdtsConfig{4, 1}},
      {AV_CODEC_ID_AAC, 48000, 2, payload::AdtsConfig{3, 2}},
      {AV_CODEC_ID_AAC, 48000, 8, payload::AdtsConfig{3, 7}},
      {AV_CODEC_ID_AAC, 48000, 7, std::nullopt},  // no channelConfiguration names seven
      {AV_CODEC_ID_AAC, 44000, 2, std::nullopt},  // no samplingFrequencyIndex
      {AV_CODEC_ID_MP2, 48000, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sample_rate) + " Hz, " + std::to_string(c.channels) + " channels");
    auto parameters = test::make_parameters(AVMEDIA_TYPE_AUDIO, c.codec);
    parameters->sample_rate = c.sample_rate;
    av_channel_layout_default(&parameters->ch_layout, c.channels);
    const std::optional<payload::AdtsConfig> config = payload::adts_config_of(parameters.get());
    ASSERT_EQ(config.has_value(), c.expected.has_value());
    if (!config) continue;
    EXPECT_EQ(config->sampling_frequency_index, c.expected->sampling_frequency_index);
    EXPECT_EQ(config->channel_configuration, c.expected->channel_configuration);
    // Writing the configuration back must reproduce the rate and count it came from: 8 channels
    // become configuration 7 and then 8 channels again.
    ASSERT_TRUE(config->apply(parameters.get()));
    EXPECT_EQ(parameters->sample_rate, c.sample_rate);
    EXPECT_EQ(parameters->ch_layout.nb_channels, c.channels);
  }
}

// The return value tells whether the packet can be used, not whether it was rewritten: packets
// that need no stripping also give true and keep their bytes.
TEST(AdtsStrip, RewritesOnlyAdtsOfRawLcStreams) {
  auto parameters = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  parameters->profile = FF_PROFILE_AAC_LOW;
  const Bytes two_frames = join(adts_frame({}, {1, 2}), adts_frame({}, {3}));

  auto packet = test::make_packet(two_frames);
  packet->pts = 1234;
  packet->dts = 1200;
  packet->duration = 1024;
  packet->stream_index = 3;
  packet->flags = AV_PKT_FLAG_KEY;
  AVPacket* shared = av_packet_clone(packet.get());  // the rewrite must not touch other references
  ASSERT_TRUE(payload::strip_adts_packet(packet.get(), parameters.get()));
  EXPECT_EQ(test::packet_bytes(packet.get()), (Bytes{1, 2, 3}));
  EXPECT_EQ(packet->pts, 1234);
  EXPECT_EQ(packet->dts, 1200);
  EXPECT_EQ(packet->duration, 1024);
  EXPECT_EQ(packet->stream_index, 3);
  EXPECT_EQ(packet->flags, AV_PKT_FLAG_KEY);
  EXPECT_EQ(test::packet_bytes(shared), two_frames);
  av_packet_free(&shared);

  // Without extradata the stream is expected to carry ADTS, so bytes that do not parse as frames
  // are a failure.
  auto raw = test::make_packet({1, 2, 3});
  EXPECT_FALSE(payload::strip_adts_packet(raw.get(), parameters.get()));

  // Once the parameters hold an AudioSpecificConfig the packet is passed through, even though its
  // bytes would parse as ADTS.
  test::set_extradata(parameters.get(), {0x11, 0x90});
  auto untouched = test::make_packet(two_frames);
  EXPECT_TRUE(payload::strip_adts_packet(untouched.get(), parameters.get()));
  EXPECT_EQ(test::packet_bytes(untouched.get()), two_frames);

  auto mp2 = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2);
  EXPECT_TRUE(payload::strip_adts_packet(untouched.get(), mp2.get()));
  EXPECT_EQ(test::packet_bytes(untouched.get()), two_frames);
}

}  // namespace
}  // namespace veltrane::media
