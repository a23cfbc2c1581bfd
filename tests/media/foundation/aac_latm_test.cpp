/*
 * Checks the LATM reader, which unpacks one LOAS frame per packet into a bare AAC payload and can
 * wrap such a payload in an ADTS frame. A LatmAac object keeps the configuration of the last
 * StreamMuxConfig it read: later frames may refer to it, and adts() needs it, so parse() has to
 * come first. Frames come from latm_frame(), whose fields are altered one at a time to provoke a
 * refusal. Refusals are exceptions, and refusal() turns their text into a value that can be
 * compared.
 */
#include "media/foundation/payload/aac_latm.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "media/foundation/payload/aac_adts.h"
#include "tests/media/foundation/payload_test_support.h"

namespace veltrane::media {
namespace {

using test::Bytes;
using test::latm_frame;
using test::LatmFields;

// Returns "accepted" when nothing is thrown, so a frame wrongly let through shows up as a readable
// mismatch. Exceptions not derived from std::runtime_error pass through and fail the test.
std::string refusal(payload::LatmAac& latm, const Bytes& frame) {
  try {
    latm.parse(frame);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(LatmAac, ParsesConfigurationAndPayload) {
  payload::LatmAac latm;
  EXPECT_TRUE(latm.config.empty());
  const Bytes payload{0x21, 0x10, 0x05, 0xFE};
  EXPECT_EQ(latm.parse(latm_frame({}, payload, 3, 0)), payload);
  EXPECT_EQ(latm.config, (Bytes{0x11, 0x90}));  // 16 bits: AAC-LC, 48000 Hz, stereo
  EXPECT_EQ(latm.sampling_frequency_index, 3u);
  EXPECT_EQ(latm.channel_configuration, 2u);
  EXPECT_EQ(latm.sample_rate, 48000u);
  EXPECT_EQ(latm.output_sample_rate, 48000u);

  const Bytes long_payload(600, 0x3C);  // slot lengths 255 + 255 + 90
  // This frame carries no configuration and relies on the one the same object read above; a fresh
  // object refuses it.
  EXPECT_EQ(latm.parse(latm_frame({.same_mux = true}, long_payload)), long_payload);
  EXPECT_EQ(latm.parse(latm_frame({.crc = 1}, payload)), payload);
}

TEST(LatmAac, VersionOneAndHeAacConfigurations) {
  payload::LatmAac v1;
  // 16 bits of configuration plus five extra make 21, so a third byte is needed: 0xF8 is the five
  // set bits followed by three zero bits of fill.
  EXPECT_EQ(v1.parse(latm_frame({.mux_version = 1, .asc_extra_bits = 5}, {7})), Bytes{7});
  EXPECT_EQ(v1.config, (Bytes{0x11, 0x90, 0xF8}));  // ascLen 21 bits: the five extra bits are kept

  // With an extension rate the two rates part: index 6 is the 24000 Hz core and index 3 the 48000
  // Hz output. sampling_frequency_index stays with the core.
  payload::LatmAac he;
  EXPECT_EQ(he.parse(latm_frame({.index = 6, .extension_index = 3}, {1, 2})), (Bytes{1, 2}));
  EXPECT_EQ(he.sample_rate, 24000u);
  EXPECT_EQ(he.output_sample_rate, 48000u);
  EXPECT_EQ(he.sampling_frequency_index, 6u);
}

TEST(LatmAac, RefusesWithExactMessages) {
  const Bytes p{1, 2, 3};
  Bytes bad_length = latm_frame({}, p);
  // Byte 2 is the low byte of the LOAS length, which now claims one byte more than the packet has.
  bad_length[2] = static_cast<std::uint8_t>(bad_length[2] + 1);
  Bytes bad_sync = latm_frame({}, p);
  // The sync word runs into the top three bits of byte 1; clearing one of them breaks it and
  // leaves the length intact.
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
  // A fresh parser for each case keeps a configuration read from one frame from changing the
  // verdict on the next.
  for (const auto& c : cases) {
    payload::LatmAac latm;
    EXPECT_EQ(refusal(latm, latm_frame(c.fields, p, c.padding_bits, c.padding)), c.message) << c.message;
  }

  // The third frame has a valid sync word and a length of 0, the fourth no bytes at all; both get
  // the same message as a wrong length.
  for (const Bytes& frame : {bad_length, bad_sync, Bytes{0x56, 0xE0, 0x00}, Bytes{}}) {
    payload::LatmAac latm;
    EXPECT_EQ(refusal(latm, frame), "Expected exactly one complete LOAS/LATM frame per packet");
  }
  payload::LatmAac cut;
  EXPECT_EQ(refusal(cut, truncated_inside), "Truncated LATM header or AAC payload");
  payload::LatmAac too_long;
  EXPECT_EQ(refusal(too_long, latm_frame({.length_delta = 1}, p)), "Invalid LATM AAC payload length");
  // An empty payload is an error, not an empty result.
  payload::LatmAac empty_payload;
  EXPECT_EQ(refusal(empty_payload, latm_frame({}, {})), "Invalid LATM AAC payload length");
}

TEST(LatmAac, EveryTruncatedFrameIsRefused) {
  const Bytes frame = latm_frame({.mux_version = 1, .asc_extra_bits = 3, .crc = 1}, Bytes(300, 0x42), 2, 0);
  // The uncut frame must parse first; otherwise the throws below would prove nothing about
  // truncation.
  payload::LatmAac whole;
  ASSERT_EQ(whole.parse(frame).size(), 300u);
  // Starts at 3, the size of the LOAS header, because bytes 1 and 2 are rewritten. With the length
  // made to agree, the refusal has to come from the contents: a cut at 300 stores 297, giving 0xE1
  // and 0x29.
  for (std::size_t size = 3; size < frame.size(); ++size) {
    Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
    cut[1] = static_cast<std::uint8_t>(0xE0 | ((size - 3) >> 8));  // the LOAS length follows the cut
    cut[2] = static_cast<std::uint8_t>((size - 3) & 0xFF);
    payload::LatmAac latm;
    EXPECT_THROW(latm.parse(cut), std::runtime_error) << size;
  }
}

TEST(LatmAac, ConfigurationChangeNeedsPermission) {
  const Bytes p{1};
  payload::LatmAac strict;
  strict.parse(latm_frame({}, p));
  EXPECT_EQ(strict.parse(latm_frame({}, p)), p);  // the same configuration again is fine
  EXPECT_EQ(refusal(strict, latm_frame({.channels = 6}, p)),
            "AAC configuration changes within this recording; lossless LATM conversion stopped");
  // The refused change leaves the old configuration in place, so the object still describes the
  // frames it accepted.
  EXPECT_EQ(strict.channel_configuration, 2u);

  // Passing true permits a change: the new configuration replaces the old, and six channels turn
  // the second byte from 0x90 into 0xB0.
  payload::LatmAac lenient(true);
  lenient.parse(latm_frame({}, p));
  EXPECT_EQ(lenient.parse(latm_frame({.channels = 6}, p)), p);
  EXPECT_EQ(lenient.channel_configuration, 6u);
  EXPECT_EQ(lenient.config, (Bytes{0x11, 0xB0}));

  // A frame refused after its StreamMuxConfig keeps the new configuration.
  payload::LatmAac partial(true);
  EXPECT_EQ(refusal(partial, latm_frame({.channels = 1}, p, 8, 0)), "Unexpected trailing LATM payload");
  EXPECT_EQ(partial.channel_configuration, 1u);
}

TEST(LatmAac, AdtsFrameRoundTripsThroughTheAdtsParser) {
  payload::LatmAac latm;
  EXPECT_THROW(latm.adts(Bytes{1}), std::runtime_error);  // no configuration yet
  latm.parse(latm_frame({.index = 4, .channels = 6}, {1}));

  // 8184 bytes plus the 7-byte header make 8191, the most a 13-bit length can hold. All its bits
  // are set, hence the 0xFF bytes 4 and 5 and the low bits of 0x83.
  const Bytes largest(8184, 0x77);
  const Bytes frame = latm.adts(largest);
  ASSERT_EQ(frame.size(), 8191u);
  EXPECT_EQ((Bytes(frame.begin(), frame.begin() + 7)), (Bytes{0xFF, 0xF1, 0x51, 0x83, 0xFF, 0xFF, 0xFC}));
  auto packet = test::make_packet(frame);
  auto parsed = payload::parse_adts_packet(packet.get());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first.sampling_frequency_index, 4);
  EXPECT_EQ(parsed->first.channel_configuration, 6);
  EXPECT_EQ(parsed->second, largest);

  // One byte more would need a length of 8192. The try block is there to compare the message, and
  // ADD_FAILURE catches the case where nothing is thrown.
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
