#include "media/foundation/payload/aac_latm.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "media/foundation/payload/aac_adts.h"
#include "tests/media/foundation/payload_test_support.h"

namespace veltrane::media {
namespace {

using test::BitWriter;
using test::Bytes;

struct LatmFields {
  bool same_mux = false;
  int mux_version = 0;
  int version_a = 0;
  int same_time = 1;
  int sub_frames = 0;
  int object_type = 2;
  int index = 3;
  int channels = 2;
  int extension_index = -1;  // SBR signalling (object type 5) when set
  int core_object_type = 2;
  int ga_flags = 0;          // frameLengthFlag, dependsOnCoreCoder, extensionFlag
  int asc_extra_bits = 0;    // version 1: bits counted in ascLen after the GASpecificConfig
  int asc_length_delta = 0;  // version 1: added to the announced ascLen
  int frame_length_type = 0;
  int other_data = 0;
  int crc = 0;
  int length_delta = 0;  // added to the announced payload length
};

int asc_bits(const LatmFields& f) { return 5 + 4 + 4 + (f.extension_index >= 0 ? 9 : 0) + 3; }

void put_latm_value(BitWriter& w, std::uint32_t value) {
  w.put(0, 2);  // bytesForValue 0: one byte
  w.put(value, 8);
}

// One LOAS frame around `payload` followed by `padding_bits` (value `padding`).
Bytes latm_frame(const LatmFields& f, const Bytes& payload, unsigned padding_bits = 0, std::uint32_t padding = 0) {
  BitWriter w;
  w.put(f.same_mux ? 1 : 0, 1);
  if (!f.same_mux) {
    w.put(static_cast<std::uint32_t>(f.mux_version), 1);
    if (f.mux_version == 1) {
      w.put(static_cast<std::uint32_t>(f.version_a), 1);
      put_latm_value(w, 0xFF);  // taraBufferFullness
    }
    w.put(static_cast<std::uint32_t>(f.same_time), 1);
    w.put(static_cast<std::uint32_t>(f.sub_frames), 6);
    w.put(0, 4);
    w.put(0, 3);
    if (f.mux_version == 1) {
      put_latm_value(w, static_cast<std::uint32_t>(asc_bits(f) + f.asc_extra_bits + f.asc_length_delta));
    }
    if (f.extension_index >= 0) {
      w.put(5, 5);
      w.put(static_cast<std::uint32_t>(f.index), 4);
      w.put(static_cast<std::uint32_t>(f.channels), 4);
      w.put(static_cast<std::uint32_t>(f.extension_index), 4);
      w.put(static_cast<std::uint32_t>(f.core_object_type), 5);
    } else {
      w.put(static_cast<std::uint32_t>(f.object_type), 5);
      w.put(static_cast<std::uint32_t>(f.index), 4);
      w.put(static_cast<std::uint32_t>(f.channels), 4);
    }
    w.put(static_cast<std::uint32_t>(f.ga_flags), 3);
    for (int i = 0; i < f.asc_extra_bits; ++i) w.put(1, 1);
    w.put(static_cast<std::uint32_t>(f.frame_length_type), 3);
    w.put(0xFF, 8);  // latmBufferFullness
    w.put(static_cast<std::uint32_t>(f.other_data), 1);
    w.put(static_cast<std::uint32_t>(f.crc), 1);
    if (f.crc) w.put(0x5A, 8);
  }
  std::size_t length = payload.size() + static_cast<std::size_t>(f.length_delta);
  while (length >= 255) {
    w.put(255, 8);
    length -= 255;
  }
  w.put(static_cast<std::uint32_t>(length), 8);
  for (std::uint8_t b : payload) w.put(b, 8);
  w.put(padding, padding_bits);
  while (w.bits % 8 != 0) w.put(0, 1);
  const std::size_t size = w.bytes.size();
  Bytes frame{0x56, static_cast<std::uint8_t>(0xE0 | (size >> 8)), static_cast<std::uint8_t>(size & 0xFF)};
  frame.insert(frame.end(), w.bytes.begin(), w.bytes.end());
  return frame;
}

std::string refusal(LatmAac& latm, const Bytes& frame) {
  try {
    latm.parse(frame);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(LatmAac, ParsesConfigurationAndPayload) {
  LatmAac latm;
  EXPECT_TRUE(latm.config.empty());
  const Bytes payload{0x21, 0x10, 0x05, 0xFE};
  EXPECT_EQ(latm.parse(latm_frame({}, payload, 3, 0)), payload);
  EXPECT_EQ(latm.config, (Bytes{0x11, 0x90}));  // 16 bits: AAC-LC, 48000 Hz, stereo
  EXPECT_EQ(latm.sampling_frequency_index, 3u);
  EXPECT_EQ(latm.channel_configuration, 2u);
  EXPECT_EQ(latm.sample_rate, 48000u);
  EXPECT_EQ(latm.output_sample_rate, 48000u);

  const Bytes long_payload(600, 0x3C);  // slot lengths 255 + 255 + 90
  EXPECT_EQ(latm.parse(latm_frame({.same_mux = true}, long_payload)), long_payload);
  EXPECT_EQ(latm.parse(latm_frame({.crc = 1}, payload)), payload);
}

TEST(LatmAac, VersionOneAndHeAacConfigurations) {
  LatmAac v1;
  EXPECT_EQ(v1.parse(latm_frame({.mux_version = 1, .asc_extra_bits = 5}, {7})), Bytes{7});
  EXPECT_EQ(v1.config, (Bytes{0x11, 0x90, 0xF8}));  // ascLen 21 bits: the five extra bits are kept

  LatmAac he;
  EXPECT_EQ(he.parse(latm_frame({.index = 6, .extension_index = 3}, {1, 2})), (Bytes{1, 2}));
  EXPECT_EQ(he.sample_rate, 24000u);
  EXPECT_EQ(he.output_sample_rate, 48000u);
  EXPECT_EQ(he.sampling_frequency_index, 6u);
}

TEST(LatmAac, RefusesWithExactMessages) {
  const Bytes p{1, 2, 3};
  Bytes bad_length = latm_frame({}, p);
  bad_length[2] = static_cast<std::uint8_t>(bad_length[2] + 1);
  Bytes bad_sync = latm_frame({}, p);
  bad_sync[1] &= 0x7F;
  const Bytes good = latm_frame({}, p);
  Bytes truncated_inside(good.begin(), good.begin() + 5);
  truncated_inside[2] = 2;  // a consistent LOAS length around a cut StreamMuxConfig

  const struct {
    LatmFields fields;
    unsigned padding_bits;
    std::uint32_t padding;
    const char* message;
  } cases[] = {
      {{.same_mux = true}, 0, 0, "LATM frame references a missing StreamMuxConfig"},
      {{.mux_version = 1, .version_a = 1}, 0, 0, "Unsupported LATM audioMuxVersionA"},
      {{.same_time = 0}, 0, 0, "LATM conversion requires one same-time program, layer and subframe"},
      {{.sub_frames = 1}, 0, 0, "LATM conversion requires one same-time program, layer and subframe"},
      {{.index = 15}, 0, 0, "Unsupported LATM explicit or reserved sample rate"},
      {{.index = 13}, 0, 0, "Unsupported LATM explicit or reserved sample rate"},
      {{.extension_index = 14}, 0, 0, "Unsupported LATM explicit or reserved sample rate"},
      {{.channels = 0}, 0, 0, "LATM PCE or reserved channel configuration is not supported"},
      {{.channels = 8}, 0, 0, "LATM PCE or reserved channel configuration is not supported"},
      {{.object_type = 1}, 0, 0, "LATM conversion supports only AAC-LC and HE-AAC with an LC core"},
      {{.extension_index = 3, .core_object_type = 1}, 0, 0,
       "LATM conversion supports only AAC-LC and HE-AAC with an LC core"},
      {{.ga_flags = 4}, 0, 0, "Unsupported LATM short frame, core dependency or extension flag"},
      {{.ga_flags = 1}, 0, 0, "Unsupported LATM short frame, core dependency or extension flag"},
      {{.mux_version = 1, .asc_length_delta = -1}, 0, 0, "Invalid LATM AudioSpecificConfig length"},
      {{.mux_version = 1, .asc_length_delta = 200}, 0, 0, "Invalid LATM AudioSpecificConfig length"},
      {{.frame_length_type = 1}, 0, 0, "Unsupported LATM frameLengthType"},
      {{.other_data = 1}, 0, 0, "LATM auxiliary otherData is not supported"},
      {{}, 3, 0x4, "Invalid LATM alignment padding"},
      {{}, 8, 0, "Unexpected trailing LATM payload"},
  };
  for (const auto& c : cases) {
    LatmAac latm;
    EXPECT_EQ(refusal(latm, latm_frame(c.fields, p, c.padding_bits, c.padding)), c.message) << c.message;
  }

  for (const Bytes& frame : {bad_length, bad_sync, Bytes{0x56, 0xE0, 0x00}, Bytes{}}) {
    LatmAac latm;
    EXPECT_EQ(refusal(latm, frame), "Expected exactly one complete LOAS/LATM frame per packet");
  }
  LatmAac cut;
  EXPECT_EQ(refusal(cut, truncated_inside), "Truncated LATM header or AAC payload");
  LatmAac too_long;
  EXPECT_EQ(refusal(too_long, latm_frame({.length_delta = 1}, p)), "Invalid LATM AAC payload length");
  LatmAac empty_payload;
  EXPECT_EQ(refusal(empty_payload, latm_frame({}, {})), "Invalid LATM AAC payload length");
}

TEST(LatmAac, EveryTruncatedFrameIsRefused) {
  const Bytes frame = latm_frame({.mux_version = 1, .asc_extra_bits = 3, .crc = 1}, Bytes(300, 0x42), 2, 0);
  LatmAac whole;
  ASSERT_EQ(whole.parse(frame).size(), 300u);
  for (std::size_t size = 3; size < frame.size(); ++size) {
    Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
    cut[1] = static_cast<std::uint8_t>(0xE0 | ((size - 3) >> 8));  // the LOAS length follows the cut
    cut[2] = static_cast<std::uint8_t>((size - 3) & 0xFF);
    LatmAac latm;
    EXPECT_THROW(latm.parse(cut), std::runtime_error) << size;
  }
}

TEST(LatmAac, ConfigurationChangeNeedsPermission) {
  const Bytes p{1};
  LatmAac strict;
  strict.parse(latm_frame({}, p));
  EXPECT_EQ(strict.parse(latm_frame({}, p)), p);  // the same configuration again is fine
  EXPECT_EQ(refusal(strict, latm_frame({.channels = 6}, p)),
            "AAC configuration changes within this recording; lossless LATM conversion stopped");
  EXPECT_EQ(strict.channel_configuration, 2u);

  LatmAac lenient(true);
  lenient.parse(latm_frame({}, p));
  EXPECT_EQ(lenient.parse(latm_frame({.channels = 6}, p)), p);
  EXPECT_EQ(lenient.channel_configuration, 6u);
  EXPECT_EQ(lenient.config, (Bytes{0x11, 0xB0}));

  // A frame refused after its StreamMuxConfig keeps the new configuration.
  LatmAac partial(true);
  EXPECT_EQ(refusal(partial, latm_frame({.channels = 1}, p, 8, 0)), "Unexpected trailing LATM payload");
  EXPECT_EQ(partial.channel_configuration, 1u);
}

TEST(LatmAac, AdtsFrameRoundTripsThroughTheAdtsParser) {
  LatmAac latm;
  EXPECT_THROW(latm.adts(Bytes{1}), std::runtime_error);  // no configuration yet
  latm.parse(latm_frame({.index = 4, .channels = 6}, {1}));

  const Bytes largest(8184, 0x77);
  const Bytes frame = latm.adts(largest);
  ASSERT_EQ(frame.size(), 8191u);
  EXPECT_EQ((Bytes(frame.begin(), frame.begin() + 7)), (Bytes{0xFF, 0xF1, 0x51, 0x83, 0xFF, 0xFF, 0xFC}));
  auto packet = test::make_packet(frame);
  auto parsed = parse_adts_packet(packet.get());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first.sampling_frequency_index, 4);
  EXPECT_EQ(parsed->first.channel_configuration, 6);
  EXPECT_EQ(parsed->second, largest);

  try {
    latm.adts(Bytes(8185, 0));
    ADD_FAILURE() << "8185 bytes accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AAC payload cannot be represented in one ADTS frame");
  }
  EXPECT_THROW(latm.adts(Bytes{}), std::runtime_error);
}

}  // namespace
}  // namespace veltrane::media
