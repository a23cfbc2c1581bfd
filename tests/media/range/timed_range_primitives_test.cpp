/*
 * Checks the small decisions behind copying a time window out of a media file, using packets and
 * contexts built by hand. The byte builders feed the random access check. The WindowMembership
 * fixture sets up a three-stream input whose window, picture counter and per-stream start memory
 * are shared by successive select calls, so the order of calls within a test matters. The other
 * tests cover subtitle sizes, navigation tags, cover pictures, payload comparison and the checksum
 * routine. FFmpeg objects are plain pointers here, freed by the test or fixture that allocated
 * them.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <limits>

#include "media/copy/range_stream_selection.h"
#include "media/range/window_output.h"
#include "media/range/timed_range_copy.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

using namespace veltrane::media;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One 4-byte length field per unit.
Bytes length_framed(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& unit : units) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    // The high byte goes first whatever the host's byte order: a 3-byte unit gets 00 00 00 03 in
    // front.
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// The same units, each behind the start code 00 00 00 01. Read as a length field, that prefix
// would announce a unit of one byte.
Bytes annexb(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Wraps the bytes in a packet and asks the check about it. The parameters carry a codec id and no
// extradata, so only the bytes themselves can tell length fields from start codes.
bool random_access(AVCodecID codec, const Bytes& bytes, bool key, bool allow_recovery) {
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  parameters->codec_id = codec;
  AVPacket* packet = av_packet_alloc();
  // Allocates a buffer the packet owns, with zeroed padding behind the payload, since bitstream
  // readers may read a little past the end.
  av_new_packet(packet, static_cast<int>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), packet->data);
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  const bool result = bitstream::packet_has_random_access_nal(packet, parameters, allow_recovery);
  av_packet_free(&packet);
  avcodec_parameters_free(&parameters);
  return result;
}

TEST(PacketHasRandomAccessNal, KeyFlagAndUnitTypesDecide) {
  // The low five bits of the first byte are the H.264 unit type: 0x65 gives 5 (IDR), 0x21 gives 1
  // (non-IDR slice) and 0x06 gives 6 (SEI).
  const Bytes idr = {0x65, 0x88, 0x80};
  const Bytes i_slice = {0x21, 0x88, 0x80};
  // An SEI message of type 6 (recovery point) and size 1. The leading 1 bit of 0xC4 codes a
  // recovery frame count of 0, so output is correct from this very picture.
  const Bytes recovery_zero = {0x06, 0x06, 0x01, 0xC4, 0x80};
  const Bytes cra = {0x2A, 0x01, 0xAF};  // type 21
  // HEVC keeps the type in bits 1 to 6 of the first byte: 0x02 >> 1 is 1, an ordinary trailing
  // picture, where the CRA has 0x2A >> 1 = 21.
  const Bytes trail = {0x02, 0x01, 0xD0};
  struct Case {
    const char* name;
    AVCodecID codec;
    Bytes bytes;
    bool key;
    bool allow_recovery;
    bool expected;
  };
  // For H.264 the key flag is needed but not enough: a unit of the right type must be there too.
  // The two recovery point rows differ only in allow_recovery. The garbage row is shorter than one
  // length field and is refused in spite of its key flag. In the MPEG-2 rows the answer follows
  // the key flag.
  const std::vector<Case> cases{
      {"h264 idr", AV_CODEC_ID_H264, length_framed({idr}), true, false, true},
      {"h264 idr without key flag", AV_CODEC_ID_H264, length_framed({idr}), false, false, false},
      {"h264 idr in annex b", AV_CODEC_ID_H264, annexb({idr}), true, false, true},
      {"h264 i slice", AV_CODEC_ID_H264, length_framed({i_slice}), true, false, false},
      {"h264 recovery point refused", AV_CODEC_ID_H264, length_framed({recovery_zero, i_slice}), true, false, false},
      {"h264 recovery point allowed", AV_CODEC_ID_H264, length_framed({recovery_zero, i_slice}), true, true, true},
      {"h264 garbage", AV_CODEC_ID_H264, Bytes{0xFF, 0xFF, 0xFF}, true, false, false},
      {"hevc cra", AV_CODEC_ID_HEVC, length_framed({cra}), true, false, true},
      {"hevc trailing picture", AV_CODEC_ID_HEVC, length_framed({trail}), true, false, false},
      {"mpeg2 key", AV_CODEC_ID_MPEG2VIDEO, Bytes{0, 0, 1, 0xB3}, true, false, true},
      {"mpeg2 not key", AV_CODEC_ID_MPEG2VIDEO, Bytes{0, 0, 1, 0x00}, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(random_access(c.codec, c.bytes, c.key, c.allow_recovery), c.expected) << c.name;
  }
  EXPECT_FALSE(bitstream::packet_has_random_access_nal(nullptr, nullptr, true));
}

// A hand-built source: video 1/1000, AAC-like audio 1/48000 (frame 1024),
// SubRip 1/1000, a PGS track without size.
class WindowMembership : public ::testing::Test {
 protected:
  // Streams are numbered in the order they are added: 0 video, 1 audio, 2 subtitle. The tests use
  // these numbers directly.
  void SetUp() override {
    context = avformat_alloc_context();
    add(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {1, 1000});
    AVStream* audio = add(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {1, 48000});
    audio->codecpar->frame_size = 1024;
    audio->codecpar->sample_rate = 48000;
    add(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, {1, 1000});
    context->streams[0]->codecpar->width = 640;
    context->streams[0]->codecpar->height = 360;
    // Video stream 0, from 1 s to 2 s in microseconds. That is 1000 to 2000 in video and subtitle
    // ticks and 48000 to 96000 in audio ticks.
    range = copy::TimedRange{0, 1'000'000, 2'000'000, true};
    // One remembered start per stream; AV_NOPTS_VALUE says that none has been seen yet.
    memory.assign(context->nb_streams, AV_NOPTS_VALUE);
  }
  void TearDown() override { avformat_free_context(context); }

  // The context owns the new stream, so TearDown frees both together.
  AVStream* add(AVMediaType type, AVCodecID codec, AVRational time_base) {
    AVStream* stream = avformat_new_stream(context, nullptr);
    stream->codecpar->codec_type = type;
    stream->codecpar->codec_id = codec;
    stream->time_base = time_base;
    return stream;
  }

  // Sends one packet through selected_packet, with times in ticks of the packet's own stream. The
  // DTS copies the PTS, so AV_NOPTS_VALUE leaves the packet with no time at all. The picture
  // counter and the start memory carry over to the next call.
  bool select(int stream, std::int64_t pts, std::int64_t duration, bool* split_out = nullptr) {
    AVPacket packet{};
    packet.stream_index = stream;
    packet.pts = pts;
    packet.dts = pts;
    packet.duration = duration;
    bool split = false;
    const bool selected = copy::selected_packet(packet, context, range, video_packets, memory, split);
    if (split_out != nullptr) *split_out = split;
    return selected;
  }

  AVFormatContext* context = nullptr;
  copy::TimedRange range;
  std::vector<std::int64_t> memory;
  std::uint64_t video_packets = 0;
};

TEST_F(WindowMembership, VideoInsideAndEveryOverlappingPacketWhole) {
  // The window is half open: the picture at 1000 is in, the one at 2000 is out.
  EXPECT_FALSE(select(0, 960, 40));
  EXPECT_TRUE(select(0, 1000, 40));
  EXPECT_TRUE(select(0, 1960, 40));
  EXPECT_FALSE(select(0, 2000, 40));
  // The counter takes in every video packet offered, the two rejected ones included.
  EXPECT_EQ(video_packets, 4U);
  // An audio frame starting 5 ms before the window and lasting 20 ms: whole.
  EXPECT_TRUE(select(1, 47760, 960));
  // Without a duration the frame size decides (1024 samples = 21.3 ms).
  EXPECT_TRUE(select(1, 47760, 0));
  // 46000 + 1024 = 47024, still short of the window's start at 48000.
  EXPECT_FALSE(select(1, 46000, 0));
  bool split = false;
  // The split flag marks a cue that crosses an edge: 800 to 1300 crosses the start and 1900 to
  // 2200 the end, while 1200 to 1500 lies inside.
  EXPECT_TRUE(select(2, 800, 500, &split));
  EXPECT_TRUE(split);
  EXPECT_TRUE(select(2, 1200, 300, &split));
  EXPECT_FALSE(split);
  EXPECT_TRUE(select(2, 1900, 300, &split));
  EXPECT_TRUE(split);
  EXPECT_FALSE(select(2, 2000, 300, &split));
}

TEST_F(WindowMembership, PacketsWithoutTimeInheritTheLastStartOfTheirStream) {
  EXPECT_FALSE(select(2, AV_NOPTS_VALUE, 100));  // nothing remembered yet
  EXPECT_FALSE(select(2, 500, 100));
  EXPECT_FALSE(select(2, AV_NOPTS_VALUE, 100));
  // The untimed packet after this one counts as 1500 to 1600 and is in; after the packet at 500 it
  // counted as 500 to 600 and was out.
  EXPECT_TRUE(select(2, 1500, 100));
  EXPECT_TRUE(select(2, AV_NOPTS_VALUE, 100));
}

TEST_F(WindowMembership, EndTrackerWaitsForEveryDeliveredStream) {
  const copy::RangeStreamSelection all(context, {});
  copy::RangeEndTracker tracker(context, range, all);
  auto observe = [&](int stream, std::int64_t pts) {
    AVPacket packet{};
    packet.stream_index = stream;
    packet.pts = pts;
    packet.dts = pts;
    tracker.observe(packet);
  };
  // Pictures at 2000, 2040, 2080 and 2120, all at or past the window's end, are enough for the
  // video. The audio needs its second packet: 96000 is exactly 2 s and does not finish the stream
  // alone. No subtitle packet is fed, and none is waited for.
  for (int i = 0; i < 4; ++i) observe(0, 2000 + 40 * i);
  observe(1, 96000);
  EXPECT_FALSE(tracker.done());
  observe(1, 97024);
  EXPECT_TRUE(tracker.done());
  observe(0, 1990);  // an earlier time starts the count again
  EXPECT_FALSE(tracker.done());

  // Subtitles alone never take part: reading then runs to the end.
  AVFormatContext* subtitles = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(subtitles, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  copy::RangeEndTracker none(subtitles, range, copy::RangeStreamSelection(subtitles, {}));
  // With no stream to wait for, a plain "all have finished" test would be true at once and stop
  // the reading before its first packet.
  EXPECT_FALSE(none.done());
  avformat_free_context(subtitles);
}

TEST_F(WindowMembership, BitmapSubtitleTakesTheVideoSizeAndNavigationTags) {
  AVCodecParameters* pgs = avcodec_parameters_alloc();
  pgs->codec_id = AV_CODEC_ID_HDMV_PGS_SUBTITLE;
  range::supply_bitmap_subtitle_dimensions(pgs, context, 0);
  EXPECT_EQ(pgs->width, 640);
  EXPECT_EQ(pgs->height, 360);
  range::supply_bitmap_subtitle_dimensions(pgs, context, 7);  // no such stream: unchanged
  avcodec_parameters_free(&pgs);

  context->streams[0]->avg_frame_rate = {30000, 1001};
  AVFormatContext* output = avformat_alloc_context();
  AVStream* copy = avformat_new_stream(output, nullptr);
  range::set_navigation_metadata(copy, context->streams[0], 50);
  // This call aims at the same output stream, so the count below must still read 50 and not 99.
  range::set_navigation_metadata(copy, context->streams[1], 99);  // audio: nothing
  EXPECT_STREQ(av_dict_get(copy->metadata, "VELTRANE_FRAME_COUNT", nullptr, 0)->value, "50");
  EXPECT_STREQ(av_dict_get(copy->metadata, "VELTRANE_FRAME_RATE_NUM", nullptr, 0)->value, "30000");
  EXPECT_STREQ(av_dict_get(copy->metadata, "VELTRANE_FRAME_RATE_DEN", nullptr, 0)->value, "1001");
  avformat_free_context(output);
}

// An empty range, a reversed one, and one whose end is the largest 64-bit value, where end + 1
// would wrap to 0.
TEST_F(WindowMembership, ImpossibleFrameRangesGiveNoWindowWithoutReading) {
  for (const auto& [first, end] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {5, 5}, {6, 5}, {0, std::numeric_limits<std::uint64_t>::max()}}) {
    copy::TimedRange window;
    EXPECT_FALSE(copy::determine_range("/nonexistent", context, first, end, window, false, false)) << first;
    EXPECT_EQ(window.video_stream, -1);
  }
}

// Attached pictures: a PNG without size takes its IHDR size and becomes an
// attachment; a picture in another format refuses the copy.
TEST(TimedStreamAttributes, CoversBecomeAttachmentsOrAreRefused) {
  // Eight signature bytes, then the IHDR chunk: length 13, the type, and width 48 and height 32 as
  // big-endian 32-bit numbers at offsets 16 and 20.
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                     0, 0, 0, 48, 0, 0, 0, 32, 8, 2, 0, 0, 0, 0, 0, 0, 0};
  // Both rounds carry the same PNG bytes, so the codec id alone decides between attachment and
  // refusal.
  for (const AVCodecID codec : {AV_CODEC_ID_PNG, AV_CODEC_ID_GIF}) {
    AVFormatContext* input = avformat_alloc_context();
    AVStream* cover = avformat_new_stream(input, nullptr);
    cover->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    cover->codecpar->codec_id = codec;
    cover->disposition = AV_DISPOSITION_ATTACHED_PIC;
    // The packet belongs to the stream from here on: freeing the input context releases it as
    // well.
    av_new_packet(&cover->attached_pic, static_cast<int>(png.size()));
    std::copy(png.begin(), png.end(), cover->attached_pic.data);
    AVFormatContext* output = avformat_alloc_context();
    AVStream* copy = avformat_new_stream(output, nullptr);
    // The copied parameters hold no size yet, so the 48 and 32 below can only come from the
    // picture's bytes.
    avcodec_parameters_copy(copy->codecpar, cover->codecpar);
    const bool converted = range::copy_timed_stream_attributes(copy, cover);
    EXPECT_EQ(converted, codec == AV_CODEC_ID_PNG);
    if (converted) {
      EXPECT_EQ(copy->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
      EXPECT_EQ(copy->codecpar->width, 48);
      EXPECT_EQ(copy->codecpar->height, 32);
      // The extradata holds the whole picture, which is where FFmpeg's Matroska muxer takes an
      // attachment's content from.
      EXPECT_EQ(copy->codecpar->extradata_size, static_cast<int>(png.size()));
      EXPECT_STREQ(av_dict_get(copy->metadata, "filename", nullptr, 0)->value, "cover.png");
      EXPECT_STREQ(av_dict_get(copy->metadata, "mimetype", nullptr, 0)->value, "image/png");
    }
    avformat_free_context(output);
    avformat_free_context(input);
  }
}

TEST(PacketPayloadsEqual, PacketBoundariesCountOnlyWithoutConcatenation) {
  // Both lists join to 01 02 03 04 and differ only in where the packets break. The third argument
  // compares the joined bytes; the fourth also accepts the second list as a contiguous part of the
  // first.
  const std::vector<Bytes> expected{{1, 2}, {3, 4}};
  const std::vector<Bytes> regrouped{{1}, {2, 3, 4}};
  EXPECT_TRUE(range::packet_payloads_equal(expected, expected, false, false));
  EXPECT_FALSE(range::packet_payloads_equal(expected, regrouped, false, false));
  EXPECT_TRUE(range::packet_payloads_equal(expected, regrouped, true, false));
  EXPECT_TRUE(range::packet_payloads_equal({}, {}, true, false));
  EXPECT_FALSE(range::packet_payloads_equal(expected, {{2, 3}}, true, false));
  // 02 03 sits at offset 1 of the joined bytes, whereas 02 04 skips a byte. An empty second list
  // is refused, although an empty string is contained in any other.
  EXPECT_TRUE(range::packet_payloads_equal(expected, {{2, 3}}, true, true));
  EXPECT_FALSE(range::packet_payloads_equal(expected, {{2, 4}}, true, true));
  EXPECT_FALSE(range::packet_payloads_equal(expected, {}, true, true));
  // Containment allows at most 65536 bytes more in the expected string.
  const std::vector<Bytes> long_expected{Bytes(65536, 0), {7}};
  // 65537 bytes against 1 leave 65536 over, which is just allowed; one more zero byte below makes
  // it 65537.
  EXPECT_TRUE(range::packet_payloads_equal(long_expected, {{7}}, true, true));
  const std::vector<Bytes> too_long{Bytes(65537, 0), {7}};
  EXPECT_FALSE(range::packet_payloads_equal(too_long, {{7}}, true, true));
}

// The program's CRC routine (the one FFmpeg's muxers call in it) gives
// FFmpeg's own value for every table, length, alignment and start.
TEST(ChecksumRoutine, GivesFfmpegsOwnValueForEveryTable) {
  using Routine = std::uint32_t (*)(const AVCRC*, std::uint32_t, const std::uint8_t*, std::size_t);
  // RTLD_NEXT searches the objects loaded after this one, so it skips the program's own av_crc and
  // finds the one in FFmpeg's shared library.
  const auto library = reinterpret_cast<Routine>(dlsym(RTLD_NEXT, "av_crc"));
  ASSERT_NE(library, nullptr);
  // If both names led to the same function, the loops below would compare it with itself and prove
  // nothing.
  ASSERT_NE(reinterpret_cast<void*>(library), reinterpret_cast<void*>(&av_crc));
  // Has to hold the largest offset plus the largest length: 3 + 65536 = 65539 bytes.
  Bytes bytes(70000);
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : bytes) {
    // A fixed seed gives the same bytes on every run, and unsigned arithmetic makes the overflow a
    // defined wrap.
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  for (const AVCRCId id : {AV_CRC_32_IEEE_LE, AV_CRC_32_IEEE, AV_CRC_16_ANSI, AV_CRC_16_ANSI_LE, AV_CRC_8_ATM,
                           AV_CRC_24_IEEE}) {
    const AVCRC* table = av_crc_get_table(id);
    for (const std::size_t offset : {0u, 1u, 3u}) {
      // Length 0 has to give back the start value. 1 and 7 stay below a word of eight bytes, and
      // 4099 is 4096 + 3, which leaves a tail after any block of a power of two from 4 to 4096.
      for (const std::size_t length : {0u, 1u, 7u, 64u, 4099u, 65536u}) {
        for (const std::uint32_t start : {0u, 0xffffffffu, 0x1234567u}) {
          EXPECT_EQ(av_crc(table, start, bytes.data() + offset, length),
                    library(table, start, bytes.data() + offset, length))
              << id << " " << offset << " " << length << " " << start;
        }
      }
    }
  }
}

}  // namespace
