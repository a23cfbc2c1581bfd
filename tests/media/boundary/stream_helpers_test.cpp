/*
 * Checks stream selection, frame timing, parameter set extraction, hashing and packet comparison
 * on objects built in memory, without opening a media file. The stream tests fill bare format
 * contexts, so an expected index is simply the position of a stream in its row. The parameter set
 * test puts avcC and hvcC records together from small byte builders and compares the
 * length-prefixed units that come back. Table rows are independent, since each one gets its own
 * context, parameters or packets. The null calls after several of the tables pin that a missing
 * object gives -1, false or an empty result.
 */
#include "media/boundary/stream_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/stream_choice.h"
#include "tests/media/boundary/boundary_test_support.h"

namespace {

using namespace veltrane::media;
using namespace veltrane::media::test;

using Format = std::unique_ptr<AVFormatContext, ContextFree>;

struct StreamKind {
  AVMediaType type;
  bool attached_picture;
};

// Streams are numbered in the order of `kinds`, so an index expected by a test is a position in
// that list. The streams belong to the context and go away with the returned handle; pointers into
// it must not outlive it.
Format format_with(const std::vector<StreamKind>& kinds) {
  Format format(avformat_alloc_context());
  for (const StreamKind& kind : kinds) {
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    stream->codecpar->codec_type = kind.type;
    if (kind.attached_picture) stream->disposition |= AV_DISPOSITION_ATTACHED_PIC;
  }
  return format;
}

TEST(StreamChoice, PrimaryVideoSkipsCoverArtOrdinalsCountIt) {
  const StreamKind video{AVMEDIA_TYPE_VIDEO, false};
  const StreamKind cover{AVMEDIA_TYPE_VIDEO, true};
  const StreamKind audio{AVMEDIA_TYPE_AUDIO, false};
  // The primary video skips covers; the first and second video stream by
  // ordinal count them.
  struct Case {
    std::vector<StreamKind> streams;
    int expected;
    int first_video;
    int second_video;
  };
  // In the fourth row the streams are audio, cover, video, video: the primary video is index 2,
  // while counting by ordinal starts at the cover, giving index 1 for ordinal 0 and index 2 for
  // ordinal 1. A cover on its own is still ordinal 0 but never the primary video.
  const Case cases[] = {
      {{}, -1, -1, -1},
      {{cover, video}, 1, 0, 1},
      {{cover}, -1, 0, -1},
      {{audio, cover, video, video}, 2, 1, 2},
      {{video, audio}, 0, 0, -1},
  };
  for (const Case& c : cases) {
    const Format format = format_with(c.streams);
    EXPECT_EQ(ffmpeg::primary_video_stream(format.get()), c.expected) << "streams: " << c.streams.size();
    EXPECT_EQ(ffmpeg::nth_stream_of_type(format.get(), AVMEDIA_TYPE_VIDEO, 0), c.first_video);
    EXPECT_EQ(ffmpeg::nth_stream_of_type(format.get(), AVMEDIA_TYPE_VIDEO, 1), c.second_video);
    // The ordinal is taken from the stream and resolved back to a stream pointer, so the two
    // functions must count covers alike. Rows expecting -1 are left out, because `c.expected` also
    // indexes the stream array here.
    if (c.expected >= 0) {
      const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(format.get(), c.expected);
      EXPECT_EQ(ffmpeg::video_stream_with_ordinal(format.get(), ordinal), format->streams[c.expected]);
    }
  }
  EXPECT_EQ(ffmpeg::primary_video_stream(nullptr), -1);
}

TEST(StreamChoice, BestVideoPrefersDefaultDispositionAndFirstOnTies) {
  // Each stream: its type and disposition. Nothing is probed, so disposition
  // decides and the first of equals wins; "none" is -1, not FFmpeg's error.
  struct Case {
    std::vector<std::pair<AVMediaType, int>> streams;
    int expected;
  };
  // The visually impaired row shows that a plain stream beats an earlier one with that
  // disposition. The last row differs from the primary video rule above: an attached picture that
  // is the only video stream is chosen here, with index 0 instead of -1.
  const Case cases[] = {
      {{}, -1},
      {{{AVMEDIA_TYPE_AUDIO, AV_DISPOSITION_DEFAULT}}, -1},
      {{{AVMEDIA_TYPE_VIDEO, 0}, {AVMEDIA_TYPE_VIDEO, 0}}, 0},
      {{{AVMEDIA_TYPE_AUDIO, 0}, {AVMEDIA_TYPE_VIDEO, 0}, {AVMEDIA_TYPE_VIDEO, AV_DISPOSITION_DEFAULT}}, 2},
      {{{AVMEDIA_TYPE_VIDEO, AV_DISPOSITION_VISUAL_IMPAIRED}, {AVMEDIA_TYPE_VIDEO, 0}}, 1},
      {{{AVMEDIA_TYPE_VIDEO, AV_DISPOSITION_ATTACHED_PIC}}, 0},
  };
  for (const Case& c : cases) {
    // The streams are built here and not with format_with, because the rows need arbitrary
    // disposition bits and that helper can set only the attached picture flag.
    Format format(avformat_alloc_context());
    for (const auto& [type, disposition] : c.streams) {
      AVStream* stream = avformat_new_stream(format.get(), nullptr);
      stream->codecpar->codec_type = type;
      stream->disposition = disposition;
    }
    EXPECT_EQ(ffmpeg::best_video_stream(format.get()), c.expected) << "streams: " << c.streams.size();
  }
  EXPECT_EQ(ffmpeg::best_video_stream(nullptr), -1);
}

TEST(ConstantFrameTiming, SameRationalAndValidTimingOnly) {
  struct Case {
    AVRational real;
    AVRational average;
    AVRational time_base;
    std::int64_t start;
    bool expected;
  };
  // Rates are compared by value, not by their written form: 30000/1001 equals 60000/2002 because
  // 30000 x 2002 and 60000 x 1001 are both 60060000. Equal rates are not enough, though. A missing
  // start time, a zero rate, a 0/0 time base or a rate written as -25/-1 each give false.
  const Case cases[] = {
      {{30000, 1001}, {60000, 2002}, {1, 90000}, 3003, true},
      {{25, 1}, {25, 1}, {1, 1000}, 0, true},
      {{25, 1}, {50, 1}, {1, 1000}, 0, false},
      {{30000, 1001}, {60000, 2002}, {1, 90000}, AV_NOPTS_VALUE, false},
      {{0, 1}, {0, 1}, {1, 1000}, 0, false},
      {{25, 1}, {25, 1}, {0, 0}, 0, false},
      {{-25, -1}, {25, 1}, {1, 1000}, 0, false},
  };
  for (const Case& c : cases) {
    const Format format = format_with({{AVMEDIA_TYPE_VIDEO, false}});
    AVStream* stream = format->streams[0];
    stream->r_frame_rate = c.real;
    stream->avg_frame_rate = c.average;
    stream->time_base = c.time_base;
    stream->start_time = c.start;
    // These starting values match no row's rate or start time, so a write to either output on the
    // failing path would show up below.
    AVRational rate{-7, 3};
    std::int64_t start = -42;
    EXPECT_EQ(boundary::constant_frame_timing(stream, rate, start), c.expected) << c.real.num << "/" << c.real.den;
    if (c.expected) {
      // The rate comes back in the average rate's own form. The first row tells the two apart:
      // 60000/2002 is expected, not 30000/1001 and not a reduced fraction.
      EXPECT_EQ(rate.num, c.average.num);
      EXPECT_EQ(rate.den, c.average.den);
      EXPECT_EQ(start, c.start);
    } else {
      EXPECT_EQ(rate.num, -7);  // untouched on false
      EXPECT_EQ(start, -42);
    }
  }
  AVRational rate{};
  std::int64_t start = 0;
  EXPECT_FALSE(boundary::constant_frame_timing(nullptr, rate, start));
}

// avcC header: version 1, profile, compatibility, level, length size, SPS count.
Bytes avcc_head(int length_size, int sps_count) {
  // The length size is stored minus one in the low two bits and the SPS count in the low five,
  // with the reserved bits above them set. Length size 4 gives 0xFF, and one SPS gives 0xE1.
  return {1, 0x64, 0x00, 0x1F, static_cast<std::uint8_t>(0xFC | (length_size - 1)),
          static_cast<std::uint8_t>(0xE0 | sps_count)};
}

// A 16-bit length and the unit.
Bytes entry(const Bytes& unit) {
  // The length is big endian: a unit of 300 bytes gets 0x01 0x2C in front. Units must stay below
  // 65536 bytes, since higher bits of the size are cut off by the casts.
  return concat({{static_cast<std::uint8_t>(unit.size() >> 8), static_cast<std::uint8_t>(unit.size())}, unit});
}

// hvcC: 21 bytes of profile fields, length size, array count, then arrays.
Bytes hvcc_head(int length_size, int arrays) {
  Bytes head(23, 0);
  head[0] = 1;
  head[21] = static_cast<std::uint8_t>(0xFC | (length_size - 1));
  head[22] = static_cast<std::uint8_t>(arrays);
  return head;
}

// One array holds units of one type: a byte with the completeness bit and the type, a 16-bit unit
// count, then the units with their lengths. Type 33 gives 0xA1, the byte that the hand-cut rows
// below write out directly.
Bytes hvcc_array(int type, const std::vector<Bytes>& units) {
  Bytes out{static_cast<std::uint8_t>(0x80 | type), static_cast<std::uint8_t>(units.size() >> 8),
            static_cast<std::uint8_t>(units.size())};
  for (const Bytes& unit : units) out = concat({out, entry(unit)});
  return out;
}

// Only the first byte decides how a parser classes the unit; the rest is filler. The size must be
// at least 1, because the header is written into an existing byte.
Bytes unit_of(std::uint8_t header, std::size_t size) {
  Bytes unit(size, 0x5A);
  unit[0] = header;
  return unit;
}

TEST(CodecParameterSetPrefix, RecordsTable) {
  const Bytes sps = unit_of(0x67, 20);
  const Bytes pps = unit_of(0x68, 4);
  const Bytes vps = unit_of(0x40, 24);
  const Bytes hsps = unit_of(0x42, 40);
  const Bytes hpps = unit_of(0x44, 7);
  const Bytes sei = unit_of(0x4E, 9);
  const Bytes long_sps = unit_of(0x67, 300);
  struct Case {
    const char* name;
    AVCodecID codec;
    Bytes extradata;
    Bytes expected;
  };
  // The output repeats each unit behind a length of the size the record declares, so 300 bytes
  // become {1, 44} with length size 2 and cannot be written with size 1, which empties the whole
  // result. Truncation is treated in two ways: an hvcC record that ends inside an array header or
  // a length field keeps the units already read, while unit bytes running past the end, or a cut
  // SPS length in avcC, give nothing.
  const Case cases[] = {
      {"avcc sps and pps, length size 4", AV_CODEC_ID_H264, concat({avcc_head(4, 1), entry(sps), {1}, entry(pps)}),
       concat({{0, 0, 0, 20}, sps, {0, 0, 0, 4}, pps})},
      {"avcc ends after its sps", AV_CODEC_ID_H264, concat({avcc_head(4, 1), entry(sps)}), concat({{0, 0, 0, 20}, sps})},
      {"avcc pps count zero", AV_CODEC_ID_H264, concat({avcc_head(4, 1), entry(sps), {0}}), concat({{0, 0, 0, 20}, sps})},
      {"avcc without sps", AV_CODEC_ID_H264, concat({avcc_head(4, 0), {1}, entry(pps)}), concat({{0, 0, 0, 4}, pps})},
      {"avcc length size 1", AV_CODEC_ID_H264, concat({avcc_head(1, 1), entry(sps), {1}, entry(pps)}),
       concat({{20}, sps, {4}, pps})},
      {"avcc high-profile extension ignored", AV_CODEC_ID_H264,
       concat({avcc_head(4, 1), entry(sps), {1}, entry(pps), {0xFD, 0xF8, 0xF8, 0x00}}),
       concat({{0, 0, 0, 20}, sps, {0, 0, 0, 4}, pps})},
      {"avcc pps runs past the end", AV_CODEC_ID_H264, concat({avcc_head(4, 1), entry(sps), {1, 0, 9}, pps}), {}},
      {"avcc sps length field cut", AV_CODEC_ID_H264, concat({avcc_head(4, 2), entry(sps), {0}}), {}},
      {"avcc sps beyond length size 1", AV_CODEC_ID_H264, concat({avcc_head(1, 1), entry(long_sps), {1}, entry(pps)}),
       {}},
      {"avcc sps beyond length size 1 after a short one", AV_CODEC_ID_H264,
       concat({avcc_head(1, 2), entry(sps), entry(long_sps)}), {}},
      {"avcc 300-byte sps, length size 2", AV_CODEC_ID_H264, concat({avcc_head(2, 1), entry(long_sps)}),
       concat({{1, 44}, long_sps})},
      {"hvcc parameter sets, sei skipped", AV_CODEC_ID_HEVC,
       concat({hvcc_head(4, 4), hvcc_array(32, {vps}), hvcc_array(33, {hsps}), hvcc_array(34, {hpps}),
               hvcc_array(39, {sei})}),
       concat({{0, 0, 0, 24}, vps, {0, 0, 0, 40}, hsps, {0, 0, 0, 7}, hpps})},
      {"hvcc length size 2", AV_CODEC_ID_HEVC,
       concat({hvcc_head(2, 4), hvcc_array(39, {sei}), hvcc_array(32, {vps}), hvcc_array(33, {hsps}),
               hvcc_array(34, {hpps})}),
       concat({{0, 24}, vps, {0, 40}, hsps, {0, 7}, hpps})},
      {"hvcc empty array skipped", AV_CODEC_ID_HEVC, concat({hvcc_head(4, 2), hvcc_array(32, {}), hvcc_array(33, {hsps})}),
       concat({{0, 0, 0, 40}, hsps})},
      {"hvcc no arrays", AV_CODEC_ID_HEVC, hvcc_head(4, 0), {}},
      {"hvcc array header cut keeps earlier units", AV_CODEC_ID_HEVC,
       concat({hvcc_head(4, 3), hvcc_array(32, {vps}), hvcc_array(33, {hsps}), {0xA2, 0x00}}),
       concat({{0, 0, 0, 24}, vps, {0, 0, 0, 40}, hsps})},
      {"hvcc length field cut keeps earlier units", AV_CODEC_ID_HEVC,
       concat({hvcc_head(4, 2), hvcc_array(32, {vps}), {0xA1, 0x00, 0x02}, entry(hsps), {0x00}}),
       concat({{0, 0, 0, 24}, vps, {0, 0, 0, 40}, hsps})},
      {"hvcc unit bytes cut", AV_CODEC_ID_HEVC,
       concat({hvcc_head(4, 2), hvcc_array(32, {vps}), {0xA1, 0x00, 0x01, 0x00, 0x28}, unit_of(0x42, 10)}), {}},
      {"hvcc too short", AV_CODEC_ID_HEVC, concat({{1}, Bytes(21, 0)}), {}},
      {"hvcc sps beyond length size 1", AV_CODEC_ID_HEVC,
       concat({hvcc_head(1, 2), hvcc_array(32, {vps}), hvcc_array(33, {unit_of(0x42, 300)})}), {}},
      {"annex b extradata", AV_CODEC_ID_H264, concat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps}), {}},
      {"version other than 1", AV_CODEC_ID_H264, concat({{2, 0x64, 0x00, 0x1F, 0xFF, 0xE1}, entry(sps)}), {}},
      {"below seven bytes", AV_CODEC_ID_H264, {1, 0x64, 0, 0x1F, 0xFF, 0xE0}, {}},
      {"other codec", AV_CODEC_ID_VP9, concat({avcc_head(4, 1), entry(sps)}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boundary::codec_parameter_set_prefix(video_parameters(c.codec, c.extradata).get()), c.expected) << c.name;
  }
  // Null parameters, and H.264 parameters made without any extradata argument, must also give an
  // empty prefix.
  EXPECT_TRUE(boundary::codec_parameter_set_prefix(nullptr).empty());
  EXPECT_TRUE(
      boundary::codec_parameter_set_prefix(make_parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264).get()).empty());
}

TEST(PayloadHash, PublishedFnv1a64) {
  // The hash is text: the 64-bit value as 16 lowercase hexadecimal digits, highest digit first.
  EXPECT_EQ(boundary::payload_hash(Bytes{'a', 'b', 'c'}), "e71fa2190541574b");
  EXPECT_EQ(boundary::payload_hash(Bytes{}), "");
}

TEST(PacketExactOrPrefixed, Table) {
  const Bytes payload{0, 0, 0, 2, 0x65, 0x88};
  const Bytes prefix{0, 0, 0, 1, 0x67};
  struct Case {
    const char* name;
    Bytes expected;
    Bytes actual;
    Bytes prefix;
    bool result;
  };
  // A packet matches if it equals the expected bytes, or the given prefix followed by exactly
  // those bytes. Here that is 5 + 6 = 11 bytes. The prefix is compared as it stands, so one
  // differing byte in it fails, and for an empty expected packet the prefix alone is a match.
  const Case cases[] = {
      {"same payload, no prefix", payload, payload, {}, true},
      {"same payload, any prefix", payload, payload, prefix, true},
      {"prefixed payload", payload, concat({prefix, payload}), prefix, true},
      {"prefixed payload, no prefix given", payload, concat({prefix, payload}), {}, false},
      {"other prefix in front", payload, concat({Bytes{0, 0, 0, 1, 0x68}, payload}), prefix, false},
      {"prefix behind the payload", payload, concat({payload, prefix}), prefix, false},
      {"payload changed after the prefix", payload, concat({prefix, Bytes{0, 0, 0, 2, 0x65, 0x89}}), prefix, false},
      {"both empty", {}, {}, prefix, true},
      {"prefix alone for an empty packet", {}, prefix, prefix, true},
      {"different sizes", payload, Bytes(payload.begin(), payload.end() - 1), prefix, false},
  };
  for (const Case& c : cases) {
    const auto expected = make_packet(c.expected);
    const auto actual = make_packet(c.actual);
    EXPECT_EQ(boundary::packet_exact_or_hevc_parameter_prefixed(expected.get(), actual.get(), c.prefix), c.result)
        << c.name;
  }
  const auto packet = make_packet(payload);
  // A null on either side is a mismatch, even though the other side is a valid packet.
  EXPECT_FALSE(boundary::packet_exact_or_hevc_parameter_prefixed(nullptr, packet.get(), prefix));
  EXPECT_FALSE(boundary::packet_exact_or_hevc_parameter_prefixed(packet.get(), nullptr, prefix));
}

}  // namespace
