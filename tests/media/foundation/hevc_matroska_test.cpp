/*
 * Builds small HEVC packets and codec parameters by hand and checks how configuration is followed,
 * put in front of keyframes and compared. The helpers wrap FFmpeg allocations in owning pointers,
 * so a test can pass temporaries straight into the functions it calls. A byte vector named `state`
 * carries the configuration in force from one packet to the next: extradata seeds it, side data
 * replaces it and in-band sets merge into it. The table tests compare exact bytes, while the last
 * ones encode real x265 streams and compare decoded pictures and FFmpeg's own record.
 */
#include "media/foundation/bitstream/hevc_matroska.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/media/foundation/bitstream_test_support.h"
#include "tests/media/foundation/hevc_test_units.h"

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace veltrane::media {
namespace {

using test::bytes;
using test::Bytes;
using test::concat;
using namespace test::hevc;

// av_packet_free takes the address of a pointer and nulls it. Here that is the deleter's own copy,
// which is harmless because the unique_ptr has already let go of the value.
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ParametersFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Parameters = std::unique_ptr<AVCodecParameters, ParametersFree>;

// The bytes are copied into a reference-counted buffer that av_new_packet allocates with FFmpeg's
// input padding. An empty input skips the memcpy, since data() of an empty vector may be null.
Packet make_packet(const Bytes& data, bool key = false) {
  Packet packet(av_packet_alloc());
  if (av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return nullptr;
  if (!data.empty()) std::memcpy(packet->data, data.data(), data.size());
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  return packet;
}

// Extradata has to come from FFmpeg's allocator, because avcodec_parameters_free releases it
// together with the structure. av_mallocz also zeroes the padding that FFmpeg expects behind the
// counted bytes. Empty input leaves the pointer null and the size zero, which the tests use for an
// output without a configuration record.
Parameters make_parameters(const Bytes& extradata, AVCodecID codec = AV_CODEC_ID_HEVC) {
  Parameters parameters(avcodec_parameters_alloc());
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = codec;
  if (!extradata.empty()) {
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(parameters->extradata, extradata.data(), extradata.size());
    parameters->extradata_size = static_cast<int>(extradata.size());
  }
  return parameters;
}

// Returns void because ASSERT_NE needs that. A failed assertion leaves this helper only, not the
// test that called it. The side data belongs to the packet and is freed with it.
void add_new_extradata(AVPacket& packet, const Bytes& extradata) {
  std::uint8_t* side = av_packet_new_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, extradata.size());
  ASSERT_NE(side, nullptr);
  std::memcpy(side, extradata.data(), extradata.size());
}

Bytes data_of(const AVPacket& packet) { return Bytes(packet.data, packet.data + packet.size); }

// The unit type is in bits 1 to 6 of the first byte: 0x26 gives 19, an IDR picture, and 0x02 below
// gives 1, an ordinary trailing picture. The second byte, 0x01, means layer 0 and temporal id 0.
const Bytes slice = bytes({0x26, 0x01, 0xAF, 0x10, 0x20});
const Bytes trail = bytes({0x02, 0x01, 0xD0, 0x30});
const Bytes record = hvcc({vps(0), sps(0, 1), pps(0, 1)});

TEST(ObserveHevcPacketConfiguration, MergesInBandSetsIntoAnHvccState) {
  const auto parameters = make_parameters(record);
  std::vector<std::uint8_t> state;
  // The length fields are four bytes wide because byte 21 of `record` is 0x0C | 3, and its low two
  // bits hold the width minus one.
  const auto packet = make_packet(prefixed({pps(0, 2), trail}, 4));
  ASSERT_EQ(bitstream::observe_hevc_packet_configuration(*packet, *parameters, state), 0);
  EXPECT_EQ(state, hvcc({vps(0), sps(0, 1), pps(0, 2)}));
  // Bytes 0 to 21 are the fixed header before the array count, so a merge may rewrite the arrays
  // but has to carry the header over.
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + 22, state.begin()));

  // Arrays come back complete, in the order VPS, SPS, PPS, whatever the old record held.
  std::vector<std::uint8_t> partial = hvcc_raw({{34, {pps(0, 1)}}, {32, {vps(0)}}, {39, {bytes({0x4E, 0x01, 0x05})}}}, false);
  const auto sps_packet = make_packet(prefixed({sps(0, 3), trail}, 4));
  ASSERT_EQ(bitstream::observe_hevc_packet_configuration(*sps_packet, *parameters, partial), 0);
  // hvcc() sets the completeness bits that `partial` lacked, and the type 39 SEI array is expected
  // to be gone. VPS and PPS survive from the old state; the SPS comes from the packet.
  EXPECT_EQ(partial, hvcc({vps(0), sps(0, 3), pps(0, 1)}));
}

TEST(ObserveHevcPacketConfiguration, SeedsReplacesAndRefuses) {
  const auto parameters = make_parameters(annexb({vps(0), sps(0, 1), pps(0, 1)}));
  std::vector<std::uint8_t> state;
  // A packet without parameter sets seeds the state from the extradata only.
  ASSERT_EQ(bitstream::observe_hevc_packet_configuration(*make_packet(annexb({trail})), *parameters, state), 0);
  EXPECT_EQ(state, annexb({vps(0), sps(0, 1), pps(0, 1)}));
  // In-band sets merge into an Annex-B state.
  ASSERT_EQ(bitstream::observe_hevc_packet_configuration(*make_packet(annexb({pps(1, 1), trail})), *parameters, state),
            0);
  // pps(1, 1) has an id not yet in the state, so it is added beside pps(0, 1) instead of replacing
  // it.
  EXPECT_EQ(state, annexb({vps(0), sps(0, 1), pps(0, 1), pps(1, 1)}));
  // New-extradata side data replaces the state wholesale.
  const auto side = make_packet(prefixed({trail}, 4));
  // The packet uses length fields although the stream's extradata is Annex-B. It has to be
  // accepted all the same once the hvcC side data is in force.
  add_new_extradata(*side, record);
  ASSERT_EQ(bitstream::observe_hevc_packet_configuration(*side, *parameters, state), 0);
  EXPECT_EQ(state, record);
  // A badly framed packet is refused; the state keeps what the side data set.
  const auto broken = make_packet(bytes({0, 0, 0, 9, 0x26, 0x01}));
  // The packet fails under either framing: it has no start code, and read as a length field its 9
  // exceeds the two bytes that follow. The expected state below shows that side data is applied
  // even when the call returns an error.
  add_new_extradata(*broken, annexb({vps(1), sps(0, 1), pps(0, 1)}));
  EXPECT_EQ(bitstream::observe_hevc_packet_configuration(*broken, *parameters, state), AVERROR_INVALIDDATA);
  EXPECT_EQ(state, annexb({vps(1), sps(0, 1), pps(0, 1)}));
  // A state that is not a readable configuration refuses in-band sets and stays as it was.
  std::vector<std::uint8_t> unreadable = bytes({0x00, 0x00, 0x01, 0x26, 0x01});
  EXPECT_EQ(bitstream::observe_hevc_packet_configuration(*make_packet(annexb({pps(0, 1)})), *parameters, unreadable),
            AVERROR_INVALIDDATA);
  EXPECT_EQ(unreadable, bytes({0x00, 0x00, 0x01, 0x26, 0x01}));
  // Other codecs are not followed.
  std::vector<std::uint8_t> untouched;
  EXPECT_EQ(bitstream::observe_hevc_packet_configuration(*make_packet(annexb({pps(0, 1)})),
                                                         *make_parameters(record, AV_CODEC_ID_H264), untouched),
            0);
  EXPECT_TRUE(untouched.empty());
}

TEST(ObserveHevcPacketConfiguration, RefusesInBandSetsThatStartCodesCannotFrame) {
  // The sets are merged behind start codes; one holding 00 00 01 would split.
  std::vector<std::uint8_t> state = record;
  // Between length fields this is one PPS. Behind a start code the appended 00 00 01 would end it
  // early and turn 26 01 into a separate slice unit.
  const Bytes torn_pps = concat({pps(1, 1), bytes({0x00, 0x00, 0x01, 0x26, 0x01})});
  EXPECT_EQ(bitstream::observe_hevc_packet_configuration(*make_packet(prefixed({torn_pps, trail}, 4)),
                                                         *make_parameters(record), state),
            AVERROR_INVALIDDATA);
  EXPECT_EQ(state, record);
}

TEST(PrepareHevcMatroskaPacket, FramesAndPutsParameterSetsInFront) {
  // The input extradata tells how the packet is framed and the output extradata how it is to be
  // framed; an empty output means start codes. In the failing rows `expected` repeats the input,
  // because a refused packet must keep its bytes.
  struct Case {
    const char* name;
    Bytes input_extradata;
    Bytes output_extradata;
    Bytes packet;
    bool key;
    bool force;
    int result;
    Bytes expected;
    // Reports that parameter sets were put in front, not that bytes differ: the rows that merely
    // swap length fields for start codes expect false.
    bool changed;
  };
  const Bytes annexb_config = annexb({vps(0), sps(0, 1), pps(0, 1)});
  // In the "keyframe" row the packet's pps(0, 2) takes the place of the record's pps(0, 1), and
  // the full group then goes ahead of the slice, with the PPS appearing once. A non-key packet
  // keeps its PPS where it was. In the two-byte row, length_size_minus1 of 1 turns the four-byte
  // trail unit into 00 04 followed by its bytes.
  const std::vector<Case> cases = {
      {"non-key, same framing", record, record, prefixed({pps(0, 2), trail}, 4), false, false, 0,
       prefixed({pps(0, 2), trail}, 4), false},
      {"keyframe", record, record, prefixed({pps(0, 2), slice}, 4), true, false, 0,
       prefixed({vps(0), sps(0, 1), pps(0, 2), slice}, 4), true},
      {"forced", record, record, prefixed({trail}, 4), false, true, 0,
       prefixed({vps(0), sps(0, 1), pps(0, 1), trail}, 4), true},
      {"length fields to start codes", record, annexb_config, prefixed({trail, trail}, 4), false, false, 0,
       annexb({trail, trail}), false},
      {"start codes to two-byte fields", annexb_config, hvcc_raw({{32, {vps(0)}}}, true, 1),
       concat({bytes({0, 0, 1}), trail}), false, false, 0, prefixed({trail}, 2), false},
      {"keyframe to start codes", annexb_config, Bytes{}, annexb({slice}), true, false, 0,
       annexb({vps(0), sps(0, 1), pps(0, 1), slice}), true},
      {"badly framed", record, annexb_config, bytes({0, 0, 0, 9, 0x26}), false, false, AVERROR_INVALIDDATA,
       bytes({0, 0, 0, 9, 0x26}), false},
      {"one-byte unit", record, annexb_config, prefixed({bytes({0x26})}, 4), false, false, AVERROR_INVALIDDATA,
       prefixed({bytes({0x26})}, 4), false},
      // Start codes cannot frame a unit that holds one or is all zero bytes.
      {"unit holding a start code to start codes", record, annexb_config,
       prefixed({concat({trail, bytes({0, 0, 1, 0x26, 0x01})})}, 4), false, false, AVERROR_INVALIDDATA,
       prefixed({concat({trail, bytes({0, 0, 1, 0x26, 0x01})})}, 4), false},
      {"zero unit to start codes", record, annexb_config, prefixed({trail, bytes({0, 0})}, 4), false, false,
       AVERROR_INVALIDDATA, prefixed({trail, bytes({0, 0})}, 4), false},
      {"unit holding a start code between length fields", record, record,
       prefixed({concat({trail, bytes({0, 0, 1, 0x26, 0x01})})}, 4), false, false, 0,
       prefixed({concat({trail, bytes({0, 0, 1, 0x26, 0x01})})}, 4), false},
  };
  for (const auto& c : cases) {
    // A fresh state for each row makes the input extradata the only source of earlier sets, so
    // rows do not depend on their order.
    std::vector<std::uint8_t> state;
    const auto packet = make_packet(c.packet, c.key);
    // Starting from the opposite of the expected value makes the check fail if the function never
    // writes the flag.
    bool changed = !c.changed;
    const int result = bitstream::prepare_hevc_matroska_packet(
        *packet, *make_parameters(c.input_extradata), *make_parameters(c.output_extradata), state, c.force, changed);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(data_of(*packet), c.expected) << c.name;
    if (result == 0) {
      EXPECT_EQ(changed, c.changed) << c.name;
    }
  }
}

TEST(PrepareHevcMatroskaPacket, FuzzedLengthFramedPacketIsRefusedForStartCodes) {
  // hvcC-like record with 2-byte length fields, then a packet whose units hold
  // start codes; written behind start codes they used to split into other units.
  const Bytes input = bytes({
      0x01, 0x1d, 0x1d, 0x1d, 0x1d, 0x00, 0x98, 0x00, 0x00, 0x01, 0x42, 0xfd, 0x17, 0x00, 0x00, 0x00, 0x52, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x01, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
      0x0b, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x40,
      0x00, 0x00, 0x1d, 0x0b, 0xff, 0x5d, 0xff, 0x00, 0x00, 0x01, 0x17, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40,
      0x0b, 0x00, 0x00, 0x00, 0x00, 0x40, 0x0b, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x01, 0x40, 0x00, 0x00, 0x1d, 0x0b, 0xff, 0x5d, 0xff, 0xff, 0x01, 0x98, 0x00, 0x00,
      0x01, 0x40, 0x0b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0c, 0x03});
  // Skips the first three bytes, takes the next 0x1d (29) as the stream's extradata and leaves the
  // rest as the packet.
  const Bytes config(input.begin() + 3, input.begin() + 3 + 0x1d);
  const Bytes payload(input.begin() + 3 + 0x1d, input.end());
  const auto packet = make_packet(payload);
  std::vector<std::uint8_t> state;
  // Starts as true, so the check below proves that a refused packet clears the flag and does not
  // just leave it alone.
  bool changed = true;
  const int result = bitstream::prepare_hevc_matroska_packet(*packet, *make_parameters(config), *make_parameters({}),
                                                             state, false, changed);
  EXPECT_EQ(result, AVERROR_INVALIDDATA);
  EXPECT_FALSE(changed);
  EXPECT_EQ(data_of(*packet), payload);
}

TEST(PrepareHevcMatroskaPacket, RefusesUnitsTooLongForTheOutputField) {
  Bytes big = slice;
  // A two-byte length field reaches 65535, so 65536 is the smallest size that cannot be written.
  // Filling with 0x11 keeps start codes out of the unit, which leaves its length as the reason for
  // the refusal.
  big.resize(65536, 0x11);
  const auto packet = make_packet(prefixed({big}, 4));
  std::vector<std::uint8_t> state;
  bool changed = false;
  EXPECT_EQ(bitstream::prepare_hevc_matroska_packet(*packet, *make_parameters(record),
                                                    *make_parameters(hvcc_raw({{32, {vps(0)}}}, true, 1)), state, false,
                                                    changed),
            AVERROR_INVALIDDATA);
  EXPECT_EQ(data_of(*packet), prefixed({big}, 4));
}

// av_packet_clone shares the data buffer by reference count. A rewrite in place would therefore
// show up in `other`, and the shrinking case is the one where the new bytes would fit into the old
// buffer.
TEST(PrepareHevcMatroskaPacket, LeavesOtherReferencesOfTheBufferAlone) {
  for (const bool grow : {false, true}) {
    const Bytes original = grow ? prefixed({trail}, 4) : prefixed({pps(0, 1), trail}, 4);
    const auto packet = make_packet(original, true);
    Packet other(av_packet_clone(packet.get()));
    std::vector<std::uint8_t> state;
    bool changed = false;
    // Output with one-byte fields: the key packet shrinks when its own PPS is dropped
    // for the one in force, and grows when parameter sets are added.
    const auto output = make_parameters(hvcc_raw({{32, {vps(0)}}}, true, 0));
    // Without `grow` the input record holds just the PPS, so the result has the same two units
    // with one-byte fields, six bytes shorter than before. `changed` is still true, because the
    // packet's PPS was dropped and the one in force put in front.
    ASSERT_EQ(bitstream::prepare_hevc_matroska_packet(*packet, *make_parameters(grow ? record : hvcc({pps(0, 1)})),
                                                      *output, state, false, changed),
              0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(data_of(*other), original);
    EXPECT_EQ(data_of(*packet), grow ? prefixed({vps(0), sps(0, 1), pps(0, 1), trail}, 1) : prefixed({pps(0, 1), trail}, 1));
  }
}

TEST(HevcMatroskaConfigEquivalent, ComparesRecordsApartFromCompleteness) {
  const Bytes a = hvcc({vps(0), sps(0, 1), pps(0, 1)});
  Bytes header_differs = a;
  // Byte 12 is the level, which goes from 30 to 31; one differing header bit is enough to make two
  // records unequal.
  header_differs[12] ^= 1;
  struct Case {
    const char* name;
    Bytes b;
    bool expected;
  };
  // The "entry order" row also clears the completeness bits, but the row above shows that these
  // are ignored, so the reversed array order is what makes it unequal.
  const std::vector<Case> cases = {
      {"same", a, true},
      {"completeness differs", hvcc_raw({{32, {vps(0)}}, {33, {sps(0, 1)}}, {34, {pps(0, 1)}}}, false), true},
      {"header byte differs", header_differs, false},
      {"entry order", hvcc_raw({{34, {pps(0, 1)}}, {33, {sps(0, 1)}}, {32, {vps(0)}}}), false},
      {"other unit", hvcc({vps(0), sps(0, 1), pps(0, 2)}), false},
      {"trailing byte", concat({a, bytes({0})}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitstream::hevc_matroska_config_equivalent(*make_parameters(a), *make_parameters(c.b)), c.expected)
        << c.name;
  }
  // A record with bytes left over after its arrays does not even equal itself, so identical bytes
  // must not be taken as a shortcut to true.
  const Bytes trailing = concat({a, bytes({0})});
  EXPECT_FALSE(bitstream::hevc_matroska_config_equivalent(*make_parameters(trailing), *make_parameters(trailing)));
  // A record with zero arrays is still well formed and equals itself, although
  // hevc_effective_parameter_sets returns nothing for such a record.
  EXPECT_TRUE(
      bitstream::hevc_matroska_config_equivalent(*make_parameters(hvcc_raw({})), *make_parameters(hvcc_raw({}))));
  EXPECT_FALSE(bitstream::hevc_matroska_config_equivalent(*make_parameters(a), *make_parameters(a, AV_CODEC_ID_H264)));
  // The comparison is for hvcC records: identical Annex-B configurations give false as well.
  EXPECT_FALSE(bitstream::hevc_matroska_config_equivalent(*make_parameters(annexb({vps(0)})),
                                                          *make_parameters(annexb({vps(0)}))));
}

// Drops the lowest bit, which belongs to the layer id, and masks off the forbidden bit: 0x40 gives
// 32 (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS). The unit must not be empty.
unsigned nal_type(const bitstream::NalUnitBytes& unit) { return (unit[0] >> 1) & 0x3F; }

// Real libx265 output with CRA pictures followed by RASL pictures, its parameter
// sets in band or only in the MP4 configuration record: every packet goes through
// the preparation as a length-prefixed MP4 sample; written as Annex-B it must
// decode to the same pictures as the encoder's own stream.
TEST(PrepareHevcMatroskaPacket, RealX265StreamsDecodeUnchanged) {
  test::ScratchFolder folder;
  // An open GOP with a keyframe interval of 12 and three B-frames is what yields CRA and RASL
  // pictures within 30 frames. The delimiters requested by aud=1 are needed later to cut the
  // stream into access units.
  const Bytes stream = test::encode_elementary_stream(
      folder, "x265", 30,
      "-c:v libx265 -x265-params keyint=12:open-gop=1:bframes=3:b-adapt=0:aud=1:log-level=error", "hevc");
  ASSERT_FALSE(stream.empty());
  const auto reference = test::decoded_picture_hashes(folder, "reference", stream, "hevc");
  ASSERT_EQ(reference.size(), 30U);
  const Bytes record = test::configuration_record(folder, "x265", stream, "hevc", "hvcC");
  ASSERT_FALSE(record.empty());
  const auto access_units = test::split_at_delimiters(stream, true);
  ASSERT_EQ(access_units.size(), 30U);

  const auto first_units = bitstream::annexb_units(access_units[0]);
  ASSERT_TRUE(first_units);
  // Collects types 32 to 34, that is VPS, SPS and PPS, from the first access unit, to be compared
  // with what the MP4 record holds.
  Bytes in_band_sets;
  for (const auto& unit : *first_units) {
    if (nal_type(unit) >= 32 && nal_type(unit) <= 34) in_band_sets = concat({in_band_sets, bytes({0, 0, 0, 1}), unit});
  }
  const auto from_record = bitstream::hevc_effective_parameter_sets(record);
  ASSERT_TRUE(from_record);
  EXPECT_EQ(from_record->replaced, 0U);
  // Comparing the split units instead of the raw bytes leaves the width of the start codes out of
  // the check.
  EXPECT_EQ(bitstream::annexb_units(from_record->annexb), bitstream::annexb_units(in_band_sets));
  EXPECT_TRUE(bitstream::hevc_matroska_config_equivalent(*make_parameters(record), *make_parameters(record)));

  bool saw_cra = false;
  bool saw_rasl = false;
  for (const bool in_band : {true, false}) {
    const auto input = make_parameters(record);
    const auto annexb_output = make_parameters({});
    // Lives for a whole pass, since later keyframes rely on what earlier packets and the extradata
    // have put into it. The second pass starts empty again and has the record as its only source
    // of parameter sets.
    std::vector<std::uint8_t> state;
    Bytes rewritten;
    for (const Bytes& access_unit : access_units) {
      const auto units = bitstream::annexb_units(access_unit);
      ASSERT_TRUE(units);
      Bytes sample;
      bool key = false;
      for (const auto& unit : *units) {
        const unsigned type = nal_type(unit);
        // Types 16 to 23 are the random access range, which includes CRA (21). The RASL types 8
        // and 9 depend on pictures before the CRA and are not keyframes.
        key = key || (type >= 16 && type <= 23);
        saw_cra = saw_cra || type == 21;
        saw_rasl = saw_rasl || type == 8 || type == 9;
        if (!in_band && type >= 32 && type <= 34) continue;
        sample = concat({sample, prefixed({unit}, 4)});
      }
      const auto packet = make_packet(sample, key);
      bool changed = false;
      ASSERT_EQ(bitstream::prepare_hevc_matroska_packet(*packet, *input, *annexb_output, state, false, changed), 0);
      // Holds in both passes: a keyframe that already carries its sets is reported as changed too.
      EXPECT_EQ(changed, key);
      const auto out_units = bitstream::annexb_units(data_of(*packet));
      ASSERT_TRUE(out_units);
      if (key) {
        ASSERT_GE(out_units->size(), 3U);
        // The three sets must be the very first units, ahead of whatever else the sample began
        // with.
        EXPECT_EQ(nal_type((*out_units)[0]), 32U);
        EXPECT_EQ(nal_type((*out_units)[1]), 33U);
        EXPECT_EQ(nal_type((*out_units)[2]), 34U);
      }
      rewritten = concat({rewritten, data_of(*packet)});
    }
    // The in-band sets match those in the record, so merging them must give back the same bytes.
    EXPECT_EQ(state, record) << "in band " << in_band;
    EXPECT_EQ(test::decoded_picture_hashes(folder, in_band ? "in_band" : "out_of_band", rewritten, "hevc"), reference)
        << "in band " << in_band;
  }
  // Without these two checks the test could pass on a stream that never contained the picture
  // types it is about.
  EXPECT_TRUE(saw_cra);
  EXPECT_TRUE(saw_rasl);
}

// The hvcC record made from the Annex-B parameter sets that transport streams
// carry: its header agrees with the record FFmpeg's MP4 muxer writes for the
// same stream (apart from the fields it may leave unknown), it holds the same
// parameter sets with 4-byte length fields, and a record reads back to itself.
TEST(HevcHvccRecord, AgreesWithFfmpegsRecordForTheSameStream) {
  test::ScratchFolder folder;
  struct Case {
    const char* name;
    const char* options;
  };
  const Case cases[] = {
      {"main", "-c:v libx265 -x265-params aud=1:log-level=error"},
      {"main10", "-pix_fmt yuv420p10le -c:v libx265 -x265-params aud=1:log-level=error"},
      {"main422-10", "-pix_fmt yuv422p10le -c:v libx265 -x265-params aud=1:log-level=error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = test::encode_elementary_stream(folder, c.name, 2, c.options, "hevc");
    ASSERT_FALSE(stream.empty());
    const Bytes theirs = test::configuration_record(folder, c.name, stream, "hevc", "hvcC");
    // 23 bytes are the fixed 22-byte header plus the array count, so the fixed offsets used below
    // are in range.
    ASSERT_GE(theirs.size(), 23U);
    const auto first_units = bitstream::annexb_units(test::split_at_delimiters(stream, true).front());
    ASSERT_TRUE(first_units);
    Bytes sets;
    for (const auto& unit : *first_units) {
      if (nal_type(unit) >= 32 && nal_type(unit) <= 34) sets = concat({sets, bytes({0, 0, 0, 1}), unit});
    }

    const auto ours = bitstream::hevc_hvcc_record(sets);
    ASSERT_TRUE(ours);
    ASSERT_GE(ours->size(), 23U);
    EXPECT_EQ((*ours)[0], 1);
    // Profile, tier, compatibility, constraint flags and level.
    EXPECT_EQ(Bytes(ours->begin() + 1, ours->begin() + 13), Bytes(theirs.begin() + 1, theirs.begin() + 13));
    // Chroma format and both bit depths.
    EXPECT_EQ(Bytes(ours->begin() + 16, ours->begin() + 19), Bytes(theirs.begin() + 16, theirs.begin() + 19));
    // Temporal layers, nesting and 4-byte length fields.
    EXPECT_EQ((*ours)[21] & 0x3F, theirs[21] & 0x3F);
    EXPECT_EQ((*ours)[21] & 3, 3);
    const auto our_sets = bitstream::hevc_effective_parameter_sets(*ours);
    const auto their_sets = bitstream::hevc_effective_parameter_sets(theirs);
    ASSERT_TRUE(our_sets && their_sets);
    EXPECT_EQ(our_sets->annexb, their_sets->annexb);
    // The function also takes an hvcC record as input and must then return it byte for byte.
    EXPECT_EQ(bitstream::hevc_hvcc_record(*ours), ours);
    EXPECT_TRUE(bitstream::hevc_records_equivalent(*ours, *bitstream::hevc_hvcc_record(sets)));
  }
}

TEST(HevcHvccRecord, NeedsAReadableSps) {
  // The SPS id follows 104 bits of profile and level data, that is 13 bytes after the unit header.
  // Three bytes are present here, so the id cannot be reached.
  const Bytes truncated_sps = bytes({0x42, 0x01, 0x01, 0x01, 0x60});
  const Bytes cases[] = {
      {},
      annexb({vps(0), pps(0, 1)}),
      concat({annexb({vps(0)}), bytes({0, 0, 0, 1}), truncated_sps, annexb({pps(0, 0)})}),
      bytes({0x00, 0x00, 0x01}),
  };
  for (const Bytes& configuration : cases) EXPECT_FALSE(bitstream::hevc_hvcc_record(configuration));
}

}  // namespace
}  // namespace veltrane::media
