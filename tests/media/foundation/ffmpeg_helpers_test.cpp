/*
 * Tests the helpers of the FFmpeg layer: copying stream side data, reading encoder capabilities,
 * writing seconds for filters, tagging packets and repairing audio times. The side data tests work
 * on streams of an in-memory muxer context. The packet and audio reader tests encode small clips
 * into a scratch folder and read them back, comparing what the helper gives with the packet times
 * that were read. Because FFmpeg's own behaviour is part of several expectations, the audio reader
 * test first checks that its fixture still shows the irregular time it is about.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/encoder_config.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/filter_text.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/packet_tag.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "tests/media/foundation/ffmpeg_clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace veltrane::media {
namespace {

using clips::ScratchFolder;
using clips::test_pattern;

// Two streams of a muxer context, for side-data copies without files.
struct StreamPair {
  // The context owns both streams and any a test adds later, so freeing it releases them all.
  AVFormatContext* context = nullptr;
  AVStream* source = nullptr;
  AVStream* destination = nullptr;
  StreamPair() {
    avformat_alloc_output_context2(&context, nullptr, "matroska", nullptr);
    source = avformat_new_stream(context, nullptr);
    destination = avformat_new_stream(context, nullptr);
  }
  ~StreamPair() { avformat_free_context(context); }
};

// A size below sizeof(T) stores a cut-off entry, which the tests of short entries use. Arrays bind
// by reference, so for a matrix sizeof(T) is all nine numbers. A failed ASSERT leaves only this
// helper, not the calling test.
template <typename T>
void add_side_data(AVStream* stream, AVPacketSideDataType type, const T& value, std::size_t size = sizeof(T)) {
  std::uint8_t* data = av_stream_new_side_data(stream, type, size);
  ASSERT_NE(data, nullptr);
  std::memcpy(data, &value, std::min(size, sizeof(T)));
}

// Returns a copy of the entry's bytes, or an empty vector when the stream has none, so two streams
// can be compared with ==.
std::vector<std::uint8_t> side_data(const AVStream* stream, AVPacketSideDataType type) {
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(stream, type, &size);
  if (data == nullptr) return {};
  return {data, data + size};
}

TEST(StreamSideData, CopiesTheFourCarriedKindsWithTheParameters) {
  StreamPair pair;
  pair.source->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  pair.source->codecpar->codec_id = AV_CODEC_ID_HEVC;
  pair.source->codecpar->width = 160;

  AVDOVIDecoderConfigurationRecord dovi{};
  dovi.dv_profile = 8;
  dovi.dv_level = 4;
  dovi.rpu_present_flag = 1;
  dovi.bl_present_flag = 1;
  dovi.dv_bl_signal_compatibility_id = 1;
  add_side_data(pair.source, AV_PKT_DATA_DOVI_CONF, dovi);
  std::int32_t matrix[9];
  av_display_rotation_set(matrix, 90);
  add_side_data(pair.source, AV_PKT_DATA_DISPLAYMATRIX, matrix);
  AVMasteringDisplayMetadata mastering{};
  mastering.max_luminance = {1000, 1};
  mastering.has_luminance = 1;
  add_side_data(pair.source, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, mastering);
  AVContentLightMetadata light{};
  light.MaxCLL = 1000;
  light.MaxFALL = 400;
  add_side_data(pair.source, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, light);
  const std::uint8_t unrelated[4] = {1, 2, 3, 4};
  // A kind outside the four that are carried; the check for an empty result below shows that it
  // stays behind.
  add_side_data(pair.source, AV_PKT_DATA_CPB_PROPERTIES, unrelated);

  // An old entry of a carried kind is replaced.
  AVContentLightMetadata stale{};
  stale.MaxCLL = 1;
  // Placed before the copy, so that the destination already has an entry with other contents.
  add_side_data(pair.destination, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, stale);

  ASSERT_EQ(ffmpeg::copy_stream_parameters(pair.destination, pair.source), 0);
  EXPECT_EQ(pair.destination->codecpar->codec_id, AV_CODEC_ID_HEVC);
  EXPECT_EQ(pair.destination->codecpar->width, 160);
  for (AVPacketSideDataType type : {AV_PKT_DATA_DOVI_CONF, AV_PKT_DATA_DISPLAYMATRIX,
                                    AV_PKT_DATA_MASTERING_DISPLAY_METADATA, AV_PKT_DATA_CONTENT_LIGHT_LEVEL}) {
    EXPECT_EQ(side_data(pair.destination, type), side_data(pair.source, type)) << type;
  }
  EXPECT_TRUE(side_data(pair.destination, AV_PKT_DATA_CPB_PROPERTIES).empty());
  // Four, not five: the old light level entry was replaced rather than joined by a second one.
  EXPECT_EQ(pair.destination->nb_side_data, 4);
  const AVDOVIDecoderConfigurationRecord* record = ffmpeg::dolby_vision_record(pair.destination);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->dv_profile, 8);

  // The record alone, for a stream whose other properties are its encoder's.
  AVStream* encoded = avformat_new_stream(pair.context, nullptr);
  ASSERT_NE(encoded, nullptr);
  ASSERT_EQ(ffmpeg::copy_dolby_vision_record(encoded, pair.source), 0);
  // The source holds five entries, yet only the Dolby Vision record may arrive here.
  EXPECT_EQ(encoded->nb_side_data, 1);
  EXPECT_EQ(side_data(encoded, AV_PKT_DATA_DOVI_CONF), side_data(pair.source, AV_PKT_DATA_DOVI_CONF));
}

TEST(StreamSideData, EntriesTooShortForTheirStructureStayBehind) {
  StreamPair pair;
  AVDOVIDecoderConfigurationRecord dovi{};
  dovi.dv_profile = 5;
  // One byte less than the structure. Reading such an entry as the full structure would run past
  // its end, so dolby_vision_record has to answer null.
  add_side_data(pair.source, AV_PKT_DATA_DOVI_CONF, dovi, sizeof dovi - 1);
  std::int32_t matrix[9] = {};
  // Eight of the nine matrix numbers.
  add_side_data(pair.source, AV_PKT_DATA_DISPLAYMATRIX, matrix, 8 * sizeof(std::int32_t));
  AVContentLightMetadata light{};
  add_side_data(pair.source, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, light, 2);

  EXPECT_EQ(ffmpeg::dolby_vision_record(pair.source), nullptr);
  // Leaving short entries out is not an error: both copies return 0 and the destination stays
  // empty.
  ASSERT_EQ(ffmpeg::copy_stream_side_data(pair.destination, pair.source), 0);
  ASSERT_EQ(ffmpeg::copy_dolby_vision_record(pair.destination, pair.source), 0);
  EXPECT_EQ(pair.destination->nb_side_data, 0);
  EXPECT_EQ(ffmpeg::dolby_vision_record(pair.destination), nullptr);
}

// A Matroska working file keeps a rotation in its stream tag alone: the copy
// from it gives the next writer the side data again, and the tag goes on.
TEST(StreamSideData, DisplayMatrixTravelsInItsTag) {
  StreamPair pair;
  pair.source->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  std::int32_t matrix[9];
  av_display_rotation_set(matrix, -90);
  add_side_data(pair.source, AV_PKT_DATA_DISPLAYMATRIX, matrix);
  ASSERT_EQ(ffmpeg::copy_stream_side_data(pair.destination, pair.source), 0);
  const AVDictionaryEntry* tag = av_dict_get(pair.destination->metadata, "VELTRANE_DISPLAY_MATRIX", nullptr, 0);
  ASSERT_NE(tag, nullptr);
  // The nine matrix numbers in order. A turn by 90 degrees has cosine 0 and sine 1, and 1 is 65536
  // in the 16.16 format; the last number is 1 in 2.30 format, 1 << 30 or 1073741824.
  EXPECT_STREQ(tag->value, "0 -65536 0 65536 0 0 0 0 1073741824");

  AVStream* working = avformat_new_stream(pair.context, nullptr);
  AVStream* delivered = avformat_new_stream(pair.context, nullptr);
  ASSERT_NE(working, nullptr);
  ASSERT_NE(delivered, nullptr);
  working->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  // This stream gets the tag and no side data, so a matrix found on the next stream can only come
  // from the text.
  av_dict_set(&working->metadata, "VELTRANE_DISPLAY_MATRIX", tag->value, 0);
  ASSERT_EQ(ffmpeg::copy_stream_side_data(delivered, working), 0);
  EXPECT_EQ(side_data(delivered, AV_PKT_DATA_DISPLAYMATRIX), side_data(pair.source, AV_PKT_DATA_DISPLAYMATRIX));
  EXPECT_EQ(ffmpeg::display_matrix(delivered), ffmpeg::display_matrix(pair.source));

  // An upright picture, and a tag that is not nine numbers, carry nothing.
  AVStream* upright = avformat_new_stream(pair.context, nullptr);
  AVStream* garbled = avformat_new_stream(pair.context, nullptr);
  AVStream* copied = avformat_new_stream(pair.context, nullptr);
  ASSERT_NE(copied, nullptr);
  av_display_rotation_set(matrix, 0);
  add_side_data(upright, AV_PKT_DATA_DISPLAYMATRIX, matrix);
  EXPECT_EQ(ffmpeg::display_matrix(upright), std::nullopt);
  // Eight numbers instead of nine.
  av_dict_set(&garbled->metadata, "VELTRANE_DISPLAY_MATRIX", "0 -65536 0 65536 0 0 0 0", 0);
  EXPECT_EQ(ffmpeg::display_matrix(garbled), std::nullopt);
  ASSERT_EQ(ffmpeg::copy_stream_side_data(copied, garbled), 0);
  EXPECT_EQ(copied->nb_side_data, 0);
}

TEST(EncoderSupportedConfig, ReadsTheEncodersOwnLists) {
  // Takes the list by value, so it works for each of the list types in the result without naming
  // them.
  const auto contains = [](auto list, auto value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  const auto x264 = ffmpeg::encoder_supported_config(avcodec_find_encoder_by_name("libx264"));
  EXPECT_TRUE(contains(x264.pixel_formats, AV_PIX_FMT_YUV420P));
  EXPECT_TRUE(contains(x264.pixel_formats, AV_PIX_FMT_YUV420P10LE));
  // A video encoder has no sample rates to declare, and its list comes back empty.
  EXPECT_TRUE(x264.sample_rates.empty());

  const auto mpeg2 = ffmpeg::encoder_supported_config(avcodec_find_encoder_by_name("mpeg2video"));
  // Copied into a vector to compare contents and order at once; an extra or missing format fails
  // as well.
  EXPECT_EQ(std::vector<AVPixelFormat>(mpeg2.pixel_formats.begin(), mpeg2.pixel_formats.end()),
            (std::vector<AVPixelFormat>{AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P}));

  const auto opus = ffmpeg::encoder_supported_config(avcodec_find_encoder_by_name("libopus"));
  EXPECT_EQ(std::vector<int>(opus.sample_rates.begin(), opus.sample_rates.end()),
            (std::vector<int>{48000, 24000, 16000, 12000, 8000}));

  const auto aac = ffmpeg::encoder_supported_config(avcodec_find_encoder(AV_CODEC_ID_AAC));
  EXPECT_EQ(std::vector<AVSampleFormat>(aac.sample_formats.begin(), aac.sample_formats.end()),
            (std::vector<AVSampleFormat>{AV_SAMPLE_FMT_FLTP}));
  EXPECT_TRUE(contains(aac.sample_rates, 48000));
  EXPECT_TRUE(aac.pixel_formats.empty());

  const auto ac3 = ffmpeg::encoder_supported_config(avcodec_find_encoder(AV_CODEC_ID_AC3));
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  const AVChannelLayout surround = AV_CHANNEL_LAYOUT_5POINT1;
  ASSERT_FALSE(ac3.channel_layouts.empty());
  // Channel layouts are structures without an equality operator in C, so av_channel_layout_compare
  // decides, and 0 means equal.
  EXPECT_TRUE(std::any_of(ac3.channel_layouts.begin(), ac3.channel_layouts.end(), [&](const AVChannelLayout& l) {
    return av_channel_layout_compare(&l, &stereo) == 0;
  }));
  EXPECT_TRUE(std::any_of(ac3.channel_layouts.begin(), ac3.channel_layouts.end(), [&](const AVChannelLayout& l) {
    return av_channel_layout_compare(&l, &surround) == 0;
  }));

  // No lists declared: anything may be tried.
  const auto pcm = ffmpeg::encoder_supported_config(avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE));
  // PCM does declare its sample format; only rates and layouts are left open.
  EXPECT_FALSE(pcm.sample_formats.empty());
  EXPECT_TRUE(pcm.sample_rates.empty());
  EXPECT_TRUE(pcm.channel_layouts.empty());
  // A null encoder, as a failed lookup returns, must give four empty lists.
  const auto none = ffmpeg::encoder_supported_config(nullptr);
  EXPECT_TRUE(none.pixel_formats.empty() && none.sample_formats.empty() && none.sample_rates.empty() &&
              none.channel_layouts.empty());
}

TEST(FilterSecondsText, WritesWhatPrintfWritesInTheCLocale) {
  // printf takes its decimal sign from the locale, so the reference text needs the C locale to
  // have a point.
  std::setlocale(LC_NUMERIC, "C");
  // The small values lie on both sides of, or next to, half a unit of the sixth decimal, where
  // rounding is easiest to get wrong. Negative zero keeps its sign in printf, and the largest
  // doubles print in full.
  for (const double seconds : {0.0, -0.0, 12.0, 1.96, 0.98, 54.96, -0.5, 0.0000004, 0.0000005, 0.0000015, 2.5e-7,
                               123456789.123456789, 1e20, std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
    // The longest text is the negative maximum: a sign, 309 digits, the point and 6 decimals make
    // 317 characters, plus the terminator.
    char printed[400];
    std::snprintf(printed, sizeof printed, "%f", seconds);
    EXPECT_EQ(ffmpeg::filter_seconds_text(seconds), printed) << printed;
  }
}

// Each decoded frame must carry the tag of the packet it came from, whatever
// the reordering and the number of frame threads.
TEST(PacketTag, FollowsPacketsThroughReorderingAndThreads) {
  ScratchFolder folder;
  struct Clip {
    const char* name;
    std::vector<std::string> encoder;
  };
  const Clip clips[] = {
      {"h264.mkv", {"-c:v", "libx264", "-preset", "superfast", "-bf", "3", "-g", "24"}},
      {"hevc.mkv", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=3"}},
      {"mpeg4.mkv", {"-c:v", "mpeg4", "-bf", "1", "-g", "12"}},
  };
  constexpr int kFrames = 24;
  std::vector<clips::ClipOutput> outputs;
  for (const Clip& clip : clips) outputs.push_back({clip.encoder, folder / clip.name});
  // One ffmpeg run encodes all three clips from the same 24 pictures.
  ASSERT_TRUE(clips::make_clips(test_pattern(96, 64, kFrames), outputs));
  for (const Clip& clip : clips) {
    for (int threads : {1, 4, 8}) {
      SCOPED_TRACE(std::string(clip.name) + " threads " + std::to_string(threads));
      ffmpeg::FormatInputHandle input;
      ASSERT_EQ(ffmpeg::open_local_input(input, folder / clip.name), 0);
      ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
      const AVStream* stream = input->streams[0];
      const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
      ffmpeg::CodecContextHandle decoder(avcodec_alloc_context3(codec));
      ASSERT_GE(avcodec_parameters_to_context(decoder.get(), stream->codecpar), 0);
      // Threading has to be set before avcodec_open2, which starts the threads.
      decoder->thread_count = threads;
      decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
      ASSERT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);

      std::vector<std::int64_t> packet_pts;  // indexed by tag
      std::vector<std::int64_t> frame_tags;
      ffmpeg::PacketHandle packet(av_packet_alloc());
      ffmpeg::FrameHandle frame(av_frame_alloc());
      // Takes out frames until the decoder asks for more input or reports its end. Each tag is
      // checked against the range of packets sent before it is used as an index. A failed ASSERT
      // in here ends the lambda, not the test.
      auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
          const std::int64_t tag = ffmpeg::frame_packet_tag(frame.get());
          ASSERT_GE(tag, 0);
          ASSERT_LT(tag, static_cast<std::int64_t>(packet_pts.size()));
          EXPECT_EQ(frame->pts, packet_pts[tag]) << "tag " << tag;
          frame_tags.push_back(tag);
          av_frame_unref(frame.get());
        }
      };
      while (av_read_frame(input.get(), packet.get()) >= 0) {
        // Stored before sending, because the tag is the index of this entry: the first packet gets
        // tag 0, the second tag 1.
        packet_pts.push_back(packet->pts);
        ASSERT_GE(ffmpeg::send_tagged_packet(decoder.get(), packet.get(),
                                             static_cast<std::int64_t>(packet_pts.size() - 1)),
                  0);
        av_packet_unref(packet.get());
        // Emptying the decoder after each packet is what lets the next send succeed; with frames
        // left waiting it could refuse input.
        receive();
      }
      // A null packet starts the flush. Frames held back for reordering or by the frame threads
      // come out only after it, so the receive below is needed to reach the full count.
      ASSERT_GE(ffmpeg::send_tagged_packet(decoder.get(), nullptr, -1), 0);
      receive();

      ASSERT_EQ(frame_tags.size(), static_cast<std::size_t>(kFrames));
      // Every packet's tag came out once, and out of packet order (B-frames).
      std::vector<std::int64_t> sorted = frame_tags;
      std::sort(sorted.begin(), sorted.end());
      // Equal tags are neighbours after sorting, so finding no such pair means that no tag came
      // out twice.
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
      // With packets in the order I P B B, shown as I B B P, the tags come out as 0 2 3 1. Sorted
      // tags would mean the clip had no reordering to test.
      EXPECT_FALSE(std::is_sorted(frame_tags.begin(), frame_tags.end()));
    }
  }
}

// A frame read more than half a frame past its predecessor's end continues it
// only where the stream's next frame says so; AC-3 on 90 kHz, 2880 a frame.
TEST(ContinuedAudioTime, TakesTheJumpOnlyWhereTheNextFrameKeepsIt) {
  struct Row {
    const char* name;
    std::int64_t pts;
    std::optional<std::int64_t> next;
    std::int64_t expected;
  };
  // The predecessor ends at 12880, and half a frame is 1440. A time of 14000 is 1120 late and
  // stays. A time of 15760 is 2880 late, so the next frame decides: at 18640 it follows by a whole
  // frame and the jump stays, at 15760 or 15800 it does not and the frame moves back to 12880.
  // With no next frame, or for a step back, the time is left alone.
  const Row rows[] = {
      {"in its place", 12880, 15760, 12880},
      {"off by less than half a frame", 14000, 16880, 14000},
      {"stamped with the next frame's time", 15760, 15760, 12880},
      {"stamped later, the next frame in its place", 15760, 15800, 12880},
      {"a real gap of 100 ms", 21880, 24760, 21880},
      {"a real gap of one frame", 15760, 18640, 15760},
      {"a jump at the stream's end", 15760, std::nullopt, 15760},
      {"a step back", 9000, 11880, 9000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ffmpeg::continued_audio_time(12880, row.pts, 2880, row.next), row.expected);
  }
  // The distance between these two times does not fit in 64 signed bits, so a plain subtraction
  // would overflow. The expected answer is the frame's own time.
  EXPECT_EQ(ffmpeg::continued_audio_time(std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(), 2880, 0),
            std::numeric_limits<std::int64_t>::max());
}

// A DVD program stream whose AC-3 frame at 5.01 s runs over into the next PES
// packet, which FFmpeg stamps with that packet's time: read through the
// reader, every frame follows the one before by a frame, as the PES times
// say; a source with 100 ms of audio really missing keeps its gap.
TEST(ContinuousAudioReader, FollowsTheStreamWhereItsBytesRunOnAndKeepsARealGap) {
  ScratchFolder folder;
  // Encodes 5.2 seconds of test picture and noise as a program stream. The noise seed is fixed,
  // and the audio filter goes behind the inputs because it is an output option.
  const auto make = [&](const std::string& name, const std::vector<std::string>& audio_filter) {
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=5.2", "-f",
                                          "lavfi", "-i", "anoisesrc=d=5.2:c=pink:a=0.3:seed=1", "-map", "0", "-map",
                                          "1"};
    arguments.insert(arguments.end(), audio_filter.begin(), audio_filter.end());
    arguments.insert(arguments.end(), {"-c:v", "mpeg2video", "-b:v", "300k", "-g", "12", "-bf", "2", "-c:a", "ac3",
                                       "-b:a", "192k", "-ac", "2", "-ar", "48000", "-f", "vob"});
    EXPECT_TRUE(clips::make_clip(arguments, folder / name));
    return folder / name;
  };
  // Audio times after each read: FFmpeg's own, and the reader's.
  const auto audio_times = [](const std::filesystem::path& path, bool continuous) {
    std::vector<std::int64_t> times;
    ffmpeg::FormatInputHandle input;
    ffmpeg::PacketHandle packet(av_packet_alloc());
    if (ffmpeg::open_local_input_with_streams(input, path) < 0 || !packet) return times;
    ffmpeg::ContinuousAudioReader reader(input.get());
    while ((continuous ? reader.read(packet.get()) : av_read_frame(input.get(), packet.get())) >= 0) {
      if (input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        times.push_back(packet->pts);
      }
      av_packet_unref(packet.get());
    }
    return times;
  };
  // Returns only the distances that are not one frame; an empty result means evenly spaced audio.
  // An AC-3 frame has 1536 samples, 32 ms at 48 kHz, which is 2880 ticks of the 90 kHz clock.
  const auto steps = [](const std::vector<std::int64_t>& times) {
    std::vector<std::int64_t> found;
    for (std::size_t i = 1; i < times.size(); ++i) {
      if (times[i] - times[i - 1] != 2880) found.push_back(times[i] - times[i - 1]);
    }
    return found;
  };
  const std::filesystem::path overrun = make("overrun.vob", {});
  const std::vector<std::int64_t> read = audio_times(overrun, false);
  // One frame is stamped a frame late and the next has the same time: the distance into the first
  // is 5760, then 0.
  ASSERT_EQ(steps(read), (std::vector<std::int64_t>{5760, 0})) << "the fixture no longer shows the demuxer's stamp";
  const std::vector<std::int64_t> continued = audio_times(overrun, true);
  ASSERT_EQ(continued.size(), read.size());
  EXPECT_EQ(steps(continued), std::vector<std::int64_t>{});
  EXPECT_EQ(continued.front(), read.front());
  // With equal first and last times, the repair moved the wrongly stamped frame without shifting
  // the ones after it.
  EXPECT_EQ(continued.back(), read.back());

  // Adds 0.1 seconds to the time of all audio from second 3 on; dividing by TB turns seconds into
  // time base units. The backslashes keep the commas from ending the filter.
  const std::filesystem::path gap = make("gap.vob", {"-af", "asetpts=PTS+if(gte(T\\,3)\\,0.1/TB\\,0)"});
  EXPECT_EQ(steps(audio_times(gap, false)), (std::vector<std::int64_t>{2880 + 9000}));
  // The gap of 100 ms is 9000 ticks, so the one odd distance is 11880, and the reader must leave
  // it as it is.
  EXPECT_EQ(steps(audio_times(gap, true)), (std::vector<std::int64_t>{2880 + 9000}));
}

}  // namespace
}  // namespace veltrane::media
