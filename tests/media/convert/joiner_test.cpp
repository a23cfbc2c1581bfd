// The joiner: its timing and compatibility rules, the direct join into
// Matroska with chapters and cover art, its refusals and failures, and the
// check of the written file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <regex>
#include <span>
#include <sstream>

#include "core/json_text.h"
#include "core/loose_json_readers.h"
#include "media/convert/container_export.h"
#include "media/convert/elementary_multiplex.h"
#include "media/convert/joiner_output_check.h"
#include "media/convert/joiner_packets.h"
#include "media/convert/joiner_timing.h"
#include "media/convert/media_joiner.h"
#include "media/convert/staging_sibling.h"
#include "media/convert/title_card.h"
#include "media/copy/delivered_picture_times.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/packet_watch.h"
#include "platform/files.h"
#include "tests/core/forked_child.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/sample_entries.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

constexpr std::int64_t kNone = AV_NOPTS_VALUE;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string status(const std::string& report) { return core::json_string(report, "status"); }
std::string error(const std::string& report) { return core::json_string(report, "error"); }
std::int64_t number(const std::string& report, const char* key) { return core::json_int(report, key, -1); }

media::convert::InputTiming timing(std::int64_t start, std::int64_t end, std::optional<std::int64_t> video_first,
                                   std::optional<std::int64_t> video_end) {
  media::convert::InputTiming value;
  value.start_us = start;
  value.end_us = end;
  value.video_first_us = video_first;
  value.video_end_us = video_end;
  return value;
}

// ---- MP4 and MOV sample tables as cameras write them ----

std::uint32_t be32(const std::string& d, std::size_t o) {
  return (std::uint32_t(std::uint8_t(d[o])) << 24) | (std::uint32_t(std::uint8_t(d[o + 1])) << 16) |
         (std::uint32_t(std::uint8_t(d[o + 2])) << 8) | std::uint32_t(std::uint8_t(d[o + 3]));
}
void put32(std::string& d, std::size_t o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[o + i] = char(v >> (24 - 8 * i));
}
// The payload offset of the first box `type` within [begin, end) (32-bit sizes), else 0.
std::size_t child(const std::string& d, std::size_t begin, std::size_t end, const char* type) {
  for (std::size_t o = begin; o + 8 <= end && be32(d, o) >= 8; o += be32(d, o)) {
    if (d.compare(o + 4, 4, type) == 0) return o + 8;
  }
  return 0;
}
std::size_t payload_end(const std::string& d, std::size_t payload) { return payload - 8 + be32(d, payload - 8); }
std::size_t nested(const std::string& d, std::size_t box, std::initializer_list<const char*> path) {
  for (const char* type : path) {
    if (box == 0) return 0;
    box = child(d, box, payload_end(d, box), type);
  }
  return box;
}

struct VideoTrack {
  std::string bytes;
  std::size_t moov = 0, trak = 0, stts = 0;
};
// The first video track of an MP4 or MOV written by FFmpeg (version 0 boxes).
VideoTrack video_track(const fs::path& path) {
  VideoTrack t{test::read_file(path)};
  const std::string& d = t.bytes;
  t.moov = child(d, 0, d.size(), "moov");
  for (std::size_t o = t.moov; t.moov != 0 && o + 8 <= payload_end(d, t.moov); o += be32(d, o)) {
    if (d.compare(o + 4, 4, "trak") != 0) continue;
    const std::size_t handler = nested(d, o + 8, {"mdia", "hdlr"});
    if (handler == 0 || d.compare(handler + 8, 4, "vide") != 0) continue;
    t.trak = o + 8;
    t.stts = nested(d, t.trak, {"mdia", "minf", "stbl", "stts"});
    break;
  }
  EXPECT_NE(t.stts, 0u) << path;
  return t;
}
// The last sample's own duration in the video track's decode-time table.
std::uint32_t last_sample_ticks(const fs::path& path) {
  const VideoTrack t = video_track(path);
  return t.stts == 0 ? 0 : be32(t.bytes, t.stts + 8 + 8 * (be32(t.bytes, t.stts + 4) - 1) + 4);
}
// Gives the video track's last sample the step before it, as cameras and
// phones write it, and lengthens the track's and the movie's durations and
// its edit to match. Returns the step.
std::uint32_t give_last_sample_its_step(const fs::path& path) {
  VideoTrack t = video_track(path);
  std::string& d = t.bytes;
  const std::uint32_t entries = be32(d, t.stts + 4);
  EXPECT_GE(entries, 2u);
  const std::size_t last = t.stts + 8 + 8 * (entries - 1) + 4;
  const std::uint32_t step = be32(d, last - 8);
  EXPECT_LT(be32(d, last), step) << path;
  if (be32(d, last) >= step) return 0;
  const std::uint32_t grow = step - be32(d, last);
  put32(d, last, step);
  const std::size_t mdhd = nested(d, t.trak, {"mdia", "mdhd"});
  const std::size_t mvhd = child(d, t.moov, payload_end(d, t.moov), "mvhd");
  const std::size_t tkhd = child(d, t.trak, payload_end(d, t.trak), "tkhd");
  put32(d, mdhd + 16, be32(d, mdhd + 16) + grow);
  const std::uint32_t movie_grow =
      std::uint32_t(std::llround(double(grow) * be32(d, mvhd + 12) / be32(d, mdhd + 12)));
  if (const std::size_t elst = nested(d, t.trak, {"edts", "elst"})) put32(d, elst + 8, be32(d, elst + 8) + movie_grow);
  put32(d, tkhd + 20, be32(d, tkhd + 20) + movie_grow);
  put32(d, mvhd + 16, std::max(be32(d, mvhd + 16), be32(d, tkhd + 20)));
  test::write_file_bytes(path, std::vector<std::uint8_t>(d.begin(), d.end()));
  return step;
}

// ---- Pure rules ----

TEST(JoinerRules, DecodeTimestampRepair) {
  struct Case {
    const char* name;
    std::int64_t pts, dts, duration, previous;
    int delay;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"first packet without dts: pts less the reorder depth", 9000, kNone, 1000, kNone, 2, 7000},
      {"a later packet without dts follows the previous", 12000, kNone, 1000, 7000, 2, 8000},
      {"a delay of 40 counts as 16", 20000, kNone, 1000, kNone, 40, 4000},
      {"a negative delay counts as 0", 9000, kNone, 1000, kNone, -3, 9000},
      {"a duration not above 0 counts as 1", 500, kNone, 0, 100, 0, 101},
      {"a dts below the last one becomes the last plus 1", 20000, 5000, 1000, 8000, 0, 8001},
      {"never above the pts", 8000, 5000, 1000, 8000, 0, 8000},
      {"a rising dts is kept", 300, 150, 10, 100, 2, 150},
      {"a dts above the pts is lowered to it", 300, 400, 10, 100, 2, 300},
      {"previous plus duration overflowing: the last plus 1", kNone, kNone, 1000, kMax - 10, 2, kMax - 9},
      {"nothing known stays missing", kNone, kNone, 1000, kNone, 2, kNone},
      {"pts less the depth overflowing stays missing", std::numeric_limits<std::int64_t>::min() + 5, kNone, 1000,
       kNone, 2, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media::convert::repaired_decode_timestamp(c.pts, c.dts, c.duration, c.previous, c.delay), c.expected)
        << c.name;
  }
}

TEST(JoinerRules, AudioPlacementAtAJoin) {
  using media::convert::AudioPlacement;
  constexpr auto kOut = AudioPlacement::left_out;
  constexpr auto kFollow = AudioPlacement::back_to_back;
  constexpr auto kOwn = AudioPlacement::own_time;
  constexpr std::int64_t kHalf = 10'666;  // of an AAC frame at 48 kHz
  const std::optional<std::int64_t> kNoEnd;
  struct Case {
    const char* name;
    std::int64_t natural;
    std::optional<std::int64_t> written_end;
    bool leads;
    std::optional<std::int64_t> video_end;
    AudioPlacement expected;
  };
  // The audio written so far ends at 1'000'000.
  const Case cases[] = {
      {"nothing written yet: its own time", 0, kNoEnd, true, kNoEnd, kOwn},
      {"a straddling frame mostly heard already is left out", 985'000, 1'000'000, true, kNoEnd, kOut},
      {"a straddling frame mostly still to come follows", 995'000, 1'000'000, true, kNoEnd, kFollow},
      {"a frame starting 5 ms after the end follows", 1'005'000, 1'000'000, true, kNoEnd, kFollow},
      {"exactly half a frame early still follows", 1'000'000 - kHalf, 1'000'000, true, kNoEnd, kFollow},
      {"late by half and a rounding, it still follows", 1'012'000, 1'000'000, true, kNoEnd, kFollow},
      {"a frame starting later keeps its gap", 1'013'000, 1'000'000, true, kNoEnd, kOwn},
      {"inside an input, late by more than half keeps its gap", 1'011'000, 1'000'000, false, kNoEnd, kOwn},
      {"an overlap inside an input is kept at its time", 985'000, 1'000'000, false, kNoEnd, kOwn},
      {"more than half past the video end is left out", 1'005'000, 1'000'000, false, 1'009'000, kOut},
      {"less than half past the video end follows", 1'005'000, 1'000'000, false, 1'011'000, kFollow},
      {"the first audio past the video end is left out", 2'000'000, kNoEnd, true, 2'010'000, kOut},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media::convert::place_joined_audio(c.natural, c.written_end, kHalf, c.leads, c.video_end), c.expected)
        << c.name;
  }
}

TEST(JoinerRules, TimelineOfAnInput) {
  // Audio 40 ms before the first picture: the audio lands at 0, the picture at 40 ms.
  const media::convert::InputTiming early_audio = timing(0, 2000000, 40000, 2000000);
  EXPECT_EQ(media::convert::first_offset(early_audio), 40000);
  EXPECT_EQ(media::convert::timing_anchor(early_audio), 40000);
  EXPECT_EQ(media::convert::timing_span(early_audio), 1960000);
  // Audio only: both video fields missing.
  const media::convert::InputTiming audio_only = timing(-21333, 1000000, std::nullopt, std::nullopt);
  EXPECT_EQ(media::convert::timing_anchor(audio_only), -21333);
  EXPECT_EQ(media::convert::timing_end_anchor(audio_only), 1000000);
  EXPECT_EQ(media::convert::first_offset(audio_only), 0);
  // A span is at least 1; spans and offsets beyond the range hold or refuse.
  EXPECT_EQ(media::convert::timing_span(timing(0, 1, 500, 400)), 1);
  const media::convert::InputTiming huge =
      timing(std::numeric_limits<std::int64_t>::min(), kMax, std::nullopt, std::nullopt);
  EXPECT_EQ(media::convert::timing_span(huge), kMax);
  EXPECT_EQ(media::convert::first_offset(timing(std::numeric_limits<std::int64_t>::min(), kMax, kMax, kMax)), kMax);
  EXPECT_EQ(media::convert::next_offset(10, timing(0, 5, std::nullopt, std::nullopt)), 15);
  EXPECT_FALSE(media::convert::next_offset(kMax - 3, timing(0, 5, std::nullopt, std::nullopt)));
  // av_rescale_q's overflow answer is no time.
  EXPECT_FALSE(media::convert::rescaled_time(kMax / 2, {1, 1000}, {1, 1000000}));
  EXPECT_FALSE(media::convert::rescaled_time(kNone, {1, 1000}, {1, 1000000}));
  EXPECT_EQ(media::convert::rescaled_time(-3, {1, 1000}, {1, 1000000}), -3000);
}

TEST(JoinerRules, FrameCountTags) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"120 word", 120},
      {" \t+7", 7},
      {"-1", std::numeric_limits<std::uint64_t>::max()},
      {"0", std::nullopt},
      {"word", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(media::convert::parse_frame_count_tag(text), expected) << text;
}

TEST(JoinerRules, ChapterPlacement) {
  // Two inputs whose video starts at 0; input 1 spans 60 s.
  const std::vector<media::convert::InputTiming> timings = {timing(0, 60000000, 0, 60000000),
                                                            timing(0, 45000000, 0, 45000000)};
  const std::vector<std::vector<media::convert::ChapterCopy>> chapters = {
      {{10000000, 20000000, "A"}}, {{0, 30000000, "B"}, {30000000, 45000000, ""}}};
  const auto placed = media::convert::place_chapters(chapters, timings, media::convert::first_offset(timings[0]));
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].start_ms, 10000);
  EXPECT_EQ(placed[1].start_ms, 60000);
  EXPECT_EQ(placed[2].start_ms, 90000);
  EXPECT_EQ(placed[2].end_ms, 105000);
  EXPECT_EQ(placed[1].title, "B");

  // Before its anchor: starts at the input's offset; an end not after the
  // start ends 1 us later (the same millisecond).
  const std::vector<media::convert::InputTiming> late_video = {timing(0, 10000000, 2000000, 10000000)};
  const auto edges =
      media::convert::place_chapters({{{500000, 400000, "early"}, {5000000, 5000000, "empty"}}}, late_video,
                                     media::convert::first_offset(late_video[0]));
  ASSERT_EQ(edges.size(), 2u);
  // The first offset is 2 s (the video's start), where the early chapter lands.
  EXPECT_EQ(edges[0].start_ms, 2000);
  EXPECT_EQ(edges[0].end_ms, 2000);
  EXPECT_EQ(edges[1].start_ms, 5000);
  EXPECT_EQ(edges[1].end_ms, 5000);

  // Held within the input's span (8 s from its 2 s anchor): an end past it
  // stops there, and a chapter that starts at or after it is left out.
  const auto held = media::convert::place_chapters(
      {{{2000000, 12000000, "long"}, {10000000, 11000000, "at end"}, {11000000, 12000000, "after"}}}, late_video,
      media::convert::first_offset(late_video[0]));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].start_ms, 2000);
  EXPECT_EQ(held[0].end_ms, 10000);
}

TEST(JoinerRules, StreamCompatibility) {
  const auto parameters = [](AVMediaType type, AVCodecID codec, std::vector<std::uint8_t> extradata = {}) {
    AVCodecParameters* p = avcodec_parameters_alloc();
    p->codec_type = type;
    p->codec_id = codec;
    p->width = 64;
    p->height = 64;
    p->format = 0;
    p->profile = 100;
    p->sample_rate = 48000;
    av_channel_layout_default(&p->ch_layout, 2);
    if (!extradata.empty()) {
      p->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::copy(extradata.begin(), extradata.end(), p->extradata);
      p->extradata_size = static_cast<int>(extradata.size());
    }
    return std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)>(
        p, [](AVCodecParameters* q) { avcodec_parameters_free(&q); });
  };
  const auto h264 = parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {1, 2, 3});
  const auto h264_other_sets = parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {4, 5});
  const auto h264_main = parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {1, 2, 3});
  h264_main->profile = 77;
  const auto aac = parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x11, 0x90});
  const auto aac_other_config = parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x12, 0x10});
  const auto aac_44k = parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x11, 0x90});
  aac_44k->sample_rate = 44100;
  const auto aac_mono = parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, {0x11, 0x90});
  av_channel_layout_default(&aac_mono->ch_layout, 1);
  const auto ass = parameters(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_ASS, {'a'});
  const auto ass_other = parameters(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_ASS, {'b'});
  const auto srt = parameters(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP);
  const auto hevc = parameters(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC, {1, 2, 3});
  struct Case {
    const char* name;
    const AVCodecParameters* a;
    const AVCodecParameters* b;
    bool expected;
  };
  const Case cases[] = {
      {"H.264 with other parameter sets", h264.get(), h264_other_sets.get(), true},
      {"H.264 of another profile", h264.get(), h264_main.get(), false},
      {"another video codec", h264.get(), hevc.get(), false},
      {"AAC with another AudioSpecificConfig", aac.get(), aac_other_config.get(), false},
      {"AAC at another rate", aac.get(), aac_44k.get(), false},
      {"AAC with other channels", aac.get(), aac_mono.get(), false},
      {"the same AAC", aac.get(), aac.get(), true},
      {"subtitles with other headers", ass.get(), ass_other.get(), false},
      {"subtitles without headers", srt.get(), srt.get(), true},
      {"audio against video", aac.get(), h264.get(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(media::convert::compatible_streams(*c.a, *c.b), c.expected) << c.name;
}

// ---- Streams and timing of real files ----

media::ffmpeg::FormatInputHandle open_file(const fs::path& path) {
  media::ffmpeg::FormatInputHandle input;
  if (media::ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) {
    throw std::runtime_error("cannot open " + path.string());
  }
  return input;
}

const AVOutputFormat* matroska() { return av_guess_format("matroska", nullptr, nullptr); }

// The containers the joiner writes, as its refusal of another name lists them.
const std::string kJoinerContainers =
    "matroska (.mkv), mp4 (.mp4, .m4v), mov (.mov), mpeg-ps (.mpg, .mpeg, .vob), mpegts (.ts, .mts, .m2ts), wtv "
    "(.wtv), dvr-ms (.dvr-ms, .dvrms), topfield-rec (.rec)";

test::AudioTrack aac(int rate = 48000) {
  test::AudioTrack track;
  track.sample_rate = rate;
  return track;
}

TEST(JoinerStreams, TravellingStreamsAndRefusals) {
  test::ScratchFolder folder;
  test::ClipOptions chaptered;
  chaptered.frames = 10;
  chaptered.audio = {aac()};
  chaptered.chapters = {{0, 200, "One"}, {200, 400, "Two"}};
  test::make_test_clip(folder / "chapters.mp4", chaptered);
  test::make_test_clip(folder / "extras.mp4", test::mp4_extras_options());
  test::ClipOptions timecode;
  timecode.frames = 10;
  timecode.timecode = "00:00:10:00";
  test::make_test_clip(folder / "timecode.mov", timecode);

  // The chapter text track is passed over; everything else travels.
  {
    const auto input = open_file(folder / "chapters.mp4");
    ASSERT_EQ(input->nb_streams, 3u);
    EXPECT_TRUE(media::convert::redundant_mp4_chapter_stream(input.get(), input->streams[2]));
    std::vector<unsigned> streams;
    EXPECT_EQ(media::convert::join_streams(input.get(), matroska(), streams), "");
    EXPECT_EQ(streams, (std::vector<unsigned>{0, 1}));
    // Without a chapter list the same track is a data stream, and refused.
    const unsigned chapters = input->nb_chapters;
    input->nb_chapters = 0;
    streams.clear();
    const std::string refusal = media::convert::join_streams(input.get(), matroska(), streams);
    input->nb_chapters = chapters;
    EXPECT_EQ(refusal,
              "Joiner cannot preserve input stream 2 (bin_data) in its Matroska intermediate. Export the required "
              "video, audio and subtitle tracks to a compatible file first, then add that file to the Joiner. The "
              "original file is unchanged.");
    EXPECT_EQ(streams, (std::vector<unsigned>{0, 1}));
  }
  struct Case {
    const char* name;
    std::string refused;
  };
  const Case cases[] = {
      {"extras.mp4", "stream 2 (mov_text)"},    // Matroska's codec query says no
      {"timecode.mov", "stream 1 (none)"},      // the timecode track is data
  };
  for (const Case& c : cases) {
    const auto input = open_file(folder / c.name);
    std::vector<unsigned> streams;
    const std::string refusal = media::convert::join_streams(input.get(), matroska(), streams);
    EXPECT_NE(refusal.find("Joiner cannot preserve input " + c.refused + " in its Matroska"), std::string::npos)
        << c.name << ": " << refusal;
  }
}

TEST(JoinerStreams, TimingScan) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.audio = {aac()};
  test::make_test_clip(folder / "clip.mkv", options);
  test::ClipOptions audio_only;
  audio_only.video = test::VideoCodec::none;
  audio_only.audio = {aac()};
  test::make_test_clip(folder / "audio.mkv", audio_only);
  // Two video streams of 10 pictures each.
  options.audio = {};
  test::make_test_clip(folder / "video.mkv", options);
  const std::string two = to_json(media::convert::multiplex_elementary_streams(
      {(folder / "video.mkv").string(), (folder / "video.mkv").string()}, (folder / "two.mkv").string(), {}));
  ASSERT_EQ(status(two), "PASSED") << two;

  const auto tagged = [&](const char* source, const char* name, const char* value, int tagged_stream) {
    test::MediaCopyChanges changes;
    changes.stream = [&, index = 0](AVStream& stream) mutable {
      if (index++ == tagged_stream) av_dict_set(&stream.metadata, "VELTRANE_FRAME_COUNT", value, 0);
    };
    test::copy_media_file(folder / source, folder / name, changes);
    return media::convert::scan_timing(open_file(folder / name).get());
  };

  // In MP4 the decode times of reordered pictures start before the first
  // picture is shown: the first decode time lands at 0, the picture later.
  options.b_frames = 2;
  test::make_test_clip(folder / "clip.mp4", options);
  options.b_frames = 0;
  const media::convert::InputTiming clip = media::convert::scan_timing(open_file(folder / "clip.mp4").get());
  EXPECT_EQ(clip.frame_count, 10u);
  ASSERT_TRUE(clip.video_first_us && clip.video_end_us);
  EXPECT_EQ(clip.start_us, -40000);  // one picture of reorder delay
  EXPECT_EQ(*clip.video_first_us, 0);
  EXPECT_EQ(*clip.video_end_us, 400000);
  EXPECT_EQ(media::convert::first_offset(clip), 40000);

  const media::convert::InputTiming audio = media::convert::scan_timing(open_file(folder / "audio.mkv").get());
  EXPECT_FALSE(audio.video_first_us);
  EXPECT_FALSE(audio.video_end_us);
  EXPECT_EQ(audio.frame_count, 0u);
  EXPECT_GT(audio.end_us, 900000);

  EXPECT_EQ(tagged("clip.mkv", "tag120.mkv", "120 word", 0).frame_count, 120u);
  EXPECT_EQ(tagged("clip.mkv", "tag0.mkv", "0", 0).frame_count, 10u);
  EXPECT_EQ(tagged("clip.mkv", "tagword.mkv", "many", 0).frame_count, 10u);
  // Only the first video stream's tag counts; every video stream's packets do.
  EXPECT_EQ(tagged("two.mkv", "second.mkv", "77", 1).frame_count, 20u);
  EXPECT_EQ(tagged("two.mkv", "first.mkv", "77", 0).frame_count, 77u);
  // The first video stream alone pins the input: shown 20 ms after the
  // second and a picture shorter, its own start and end are the anchors.
  test::MediaCopyChanges later;
  later.keep = [](int stream, std::size_t packet) { return stream != 0 || packet < 9; };
  later.timing = [](int stream, std::size_t, AVPacket& packet) {
    if (stream != 0) return;
    packet.pts += 20;
    packet.dts += 20;
  };
  test::copy_media_file(folder / "two.mkv", folder / "later.mkv", later);
  const media::convert::InputTiming pinned = media::convert::scan_timing(open_file(folder / "later.mkv").get());
  ASSERT_TRUE(pinned.video_first_us && pinned.video_end_us);
  EXPECT_EQ(*pinned.video_first_us, 20000);
  EXPECT_EQ(*pinned.video_end_us, 380000);

  // No packets at all (and so no duration).
  test::MediaCopyChanges empty;
  empty.keep = [](int, std::size_t) { return false; };
  test::copy_media_file(folder / "clip.mkv", folder / "empty.mp4", empty);
  const media::convert::InputTiming nothing = media::convert::scan_timing(open_file(folder / "empty.mp4").get());
  EXPECT_EQ(nothing.start_us, 0);
  EXPECT_EQ(nothing.end_us, 1);
  EXPECT_EQ(nothing.frame_count, 0u);
  EXPECT_FALSE(nothing.video_end_us);
}

// ---- The direct join ----

struct Progress {
  std::vector<std::string> calls;
  media::convert::JoinProgress callback() {
    return [this](const std::string& phase, std::uint64_t done, std::uint64_t total) {
      calls.push_back(phase + " " + std::to_string(done) + "/" + std::to_string(total));
    };
  }
};

std::vector<std::string> concatenated(const std::vector<std::vector<std::string>>& parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string format_tags(const fs::path& path) {
  return test::run_ffprobe({"-v", "error", "-show_entries", "format_tags", "-of", "default=nw=1", path.string()});
}

TEST(MediaJoiner, JoinsH264AndAacMp4sWithTheirChapters) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 24;
  options.gop = 12;
  options.b_frames = 2;
  options.audio = {aac()};
  options.chapters = {{0, 400, "Opening"}, {400, 960, "Rest"}};
  test::make_test_clip(folder / "a.mp4", options);
  options.frames = 36;
  options.chapters = {{0, 1440, "Second"}};
  test::make_test_clip(folder / "b.mp4", options);
  const fs::path output = folder / "joined.mkv";

  Progress progress;
  const std::string report = to_json(media::convert::join_media_files(
      {(folder / "a.mp4").string(), (folder / "b.mp4").string()}, output.string(), progress.callback(), true));
  const test::JsonValue json = test::parse_json_or_throw(report);
  EXPECT_EQ(json.keys(), (std::vector<std::string>{
                             "schema", "status", "inputs", "streams", "packets_written",
                             "video_decode_timestamps_repaired", "hevc_parameter_announcements",
                             "chapter_data_tracks_converted", "audio_overlap_packets_dropped", "chapters",
                             "write_checks", "structural_validation", "file_validation", "packets_read",
                             "packet_count_mismatches", "validation_read_error", "corrupt_packet", "audio_drift_us",
                             "audio_break_mismatches"}))
      << report;
  EXPECT_EQ(status(report), "PASSED") << report;
  EXPECT_EQ(core::json_string(report, "file_validation"), "PASSED");
  EXPECT_EQ(number(report, "packet_count_mismatches"), 0);
  EXPECT_EQ(number(report, "streams"), 2);
  EXPECT_EQ(number(report, "chapter_data_tracks_converted"), 2);
  EXPECT_EQ(number(report, "chapters"), 3);
  EXPECT_EQ(number(report, "packets_read"), number(report, "packets_written"));
  EXPECT_EQ(progress.calls, (std::vector<std::string>{"checking 0/2", "checking 1/2", "joining 0/2", "joining 1/2",
                                                      "checking-output 2/2"}));
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"a.mp4", "b.mp4", "joined.mkv"}));

  // Every picture as in the sources, in order; packets unchanged but for the
  // parameter sets in front of each input's first key packet.
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:v:0"),
            concatenated({test::decoded_frame_hashes(folder / "a.mp4", "0:v:0"),
                          test::decoded_frame_hashes(folder / "b.mp4", "0:v:0")}));
  const auto a = test::probe_video_packet_bytes(folder / "a.mp4");
  const auto b = test::probe_video_packet_bytes(folder / "b.mp4");
  const auto joined = test::probe_video_packet_bytes(output);
  ASSERT_EQ(joined.size(), a.size() + b.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const auto& source = i < a.size() ? a[i] : b[i - a.size()];
    if (i == 0 || i == a.size()) {
      ASSERT_GT(joined[i].size(), source.size()) << i;
      EXPECT_TRUE(std::equal(source.begin(), source.end(), joined[i].end() - source.size())) << i;
    } else {
      EXPECT_EQ(joined[i], source) << i;
    }
  }
  EXPECT_EQ(test::probe_stream_tag(output, 0, "VELTRANE_FRAME_COUNT"), "60");
  EXPECT_EQ(test::probe_stream_tag(output, 0, "VELTRANE_FRAME_RATE_NUM"), "25");
  EXPECT_EQ(test::probe_stream_tag(output, 0, "VELTRANE_FRAME_RATE_DEN"), "1");
  // Chapters follow the inputs: b's begins where a's pictures end (0.96 s later).
  // Chapters follow their inputs: b's starts where a's pictures end, 0.96 s
  // after a's first (both land behind the audio's priming).
  const auto chapters = test::probe_chapters(output);
  ASSERT_EQ(chapters.size(), 3u);
  const auto start = [&](std::size_t i) { return std::stod(chapters[i].substr(0, chapters[i].find(','))); };
  const auto title = [&](std::size_t i) { return chapters[i].substr(chapters[i].rfind(',') + 1); };
  EXPECT_NEAR(start(1) - start(0), 0.400, 0.0015);
  EXPECT_NEAR(start(2) - start(0), 0.960, 0.0015);
  EXPECT_EQ(title(0) + title(1) + title(2), "OpeningRestSecond");

  // Joined again behind a Matroska template whose video carries statistics
  // tags: the frame count comes from the tag, and the statistics stay behind.
  test::MediaCopyChanges statistics;
  statistics.stream = [](AVStream& stream) {
    if (stream.codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    av_dict_set(&stream.metadata, "BPS-eng", "1234", 0);
    av_dict_set(&stream.metadata, "NUMBER_OF_FRAMES-eng", "60", 0);
  };
  test::copy_media_file(output, folder / "tagged.mkv", statistics);
  ASSERT_EQ(test::probe_stream_tag(folder / "tagged.mkv", 0, "BPS-eng"), "1234");
  const fs::path again = folder / "again.mkv";
  const std::string second = to_json(media::convert::join_media_files(
      {(folder / "tagged.mkv").string(), (folder / "a.mp4").string()}, again.string(), {}, false));
  EXPECT_EQ(status(second), "PASSED") << second;
  EXPECT_EQ(core::json_string(second, "file_validation"), "NOT_REQUESTED");
  EXPECT_EQ(number(second, "packets_read"), 0);
  EXPECT_EQ(test::probe_stream_tag(again, 0, "VELTRANE_FRAME_COUNT"), "84");
  EXPECT_EQ(test::probe_stream_tag(again, 0, "BPS-eng"), "");
  EXPECT_EQ(test::probe_stream_tag(again, 0, "NUMBER_OF_FRAMES-eng"), "");
  EXPECT_EQ(test::probe_decoded_frame_count(again), 84);
}

TEST(MediaJoiner, HevcDecodeTimestampsComeFromTheClock) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.video = test::VideoCodec::hevc;
  options.frames = 24;
  options.b_frames = 2;
  test::make_test_clip(folder / "a.mkv", options);
  options.frames = 12;
  test::make_test_clip(folder / "b.mp4", options);
  const fs::path output = folder / "joined.mkv";
  const std::string report = to_json(media::convert::join_media_files(
      {(folder / "a.mkv").string(), (folder / "b.mp4").string()}, output.string(), {}, true));
  EXPECT_EQ(status(report), "PASSED") << report;
  EXPECT_EQ(number(report, "packets_written"), 36);
  EXPECT_EQ(number(report, "video_decode_timestamps_repaired"), 0);
  EXPECT_GE(number(report, "hevc_parameter_announcements"), 2);
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:v:0"),
            concatenated({test::decoded_frame_hashes(folder / "a.mkv", "0:v:0"),
                          test::decoded_frame_hashes(folder / "b.mp4", "0:v:0")}));
}

// MPEG-2 with B pictures in a program stream leaves the presentation time off
// most reference pictures: joined into every container, each picture keeps
// its own time, one picture after the other across the join.
TEST(MediaJoiner, ProgramStreamPicturesKeepTheirTimes) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.video = test::VideoCodec::mpeg2;
  options.frames = 24;
  options.gop = 12;
  options.b_frames = 2;
  test::AudioTrack mp2;
  mp2.codec = test::AudioCodec::mp2;
  options.audio = {mp2};
  const fs::path source = folder / "program.mpg";
  test::make_test_clip(source, options);
  const std::vector<std::string> pictures = test::decoded_frame_hashes(source, "0:v:0");
  for (const char* name : {"joined.mkv", "joined.mp4", "joined.ts"}) {
    SCOPED_TRACE(name);
    const fs::path output = folder / name;
    const std::string report =
        to_json(media::convert::join_media_files({source.string(), source.string()}, output.string(), {}, true));
    EXPECT_EQ(status(report), "PASSED") << report;
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v:0"), concatenated({pictures, pictures}));
    const std::vector<std::int64_t> times = test::probe_sorted_video_values(output, "packet=pts");
    ASSERT_EQ(times.size(), 48u);
    for (std::size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], times[1] - times[0]) << i;
  }
}

// Two HEVC recordings whose parameter sets differ, joined into MP4 and MOV:
// "hvc1" with each input's sets in a sample description of its own, complete
// arrays and none inside a sample, every picture as its source's.
TEST(MediaJoiner, HevcWithOtherParameterSetsJoinsAsHvc1) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.video = test::VideoCodec::hevc;
  options.frames = 12;
  options.gop = 6;
  options.audio = {aac()};
  test::make_test_clip(folder / "a.mkv", options);
  options.b_frames = 2;
  options.video = test::VideoCodec::hevc;
  test::make_test_clip(folder / "b.mkv", options);
  const std::vector<std::string> pictures = concatenated(
      {test::decoded_frame_hashes(folder / "a.mkv", "0:v:0"), test::decoded_frame_hashes(folder / "b.mkv", "0:v:0")});
  for (const char* name : {"joined.mp4", "joined.mov"}) {
    SCOPED_TRACE(name);
    const fs::path output = folder / name;
    const std::string report = to_json(media::convert::join_media_files(
        {(folder / "a.mkv").string(), (folder / "b.mkv").string()}, output.string(), {}, true));
    ASSERT_EQ(status(report), "PASSED") << report;
    const test::JsonValue json = test::parse_json_or_throw(report);
    EXPECT_EQ(json["remux_report"]["video_sample_entry"].text, "hvc1") << report;
    const test::VideoSampleEntries entries = test::read_video_sample_entries(output);
    ASSERT_TRUE(entries.read);
    EXPECT_EQ(entries.entries, (std::vector<std::string>{"hvc1", "hvc1"}));
    EXPECT_EQ(entries.used.size(), 24U);
    EXPECT_EQ(entries.samples_with_sets, 0U);
    EXPECT_EQ(entries.incomplete_arrays, 0U);
    EXPECT_EQ(entries.missing_sets, 0U);
    EXPECT_EQ(entries.framing_errors, 0U);
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v:0"), pictures);
  }
}

// H.264 inputs whose parameter sets differ (CAVLC, then CABAC pictures)
// joined into a delivered Matroska file: a player that starts at any key
// picture, as a seek does, shows the picture the whole file's decode shows
// there, although the file's own configuration record holds the first
// input's sets; the pictures are the inputs' own.
TEST(MediaJoiner, EveryH264KeyPictureOfADeliveredMatroskaJoinDecodesFromItself) {
  test::ScratchFolder folder;
  for (const auto& [name, entropy] : {std::pair{"a.mkv", "cabac=0"}, std::pair{"b.mkv", "cabac=1"}}) {
    const test::ProgramRun made = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=0.4",
         "-c:v", "libx264", "-profile:v", "high", "-g", "5", "-bf", "0", "-x264-params", std::string(entropy) +
         ":scenecut=0", (folder / name).string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  const fs::path output = folder / "joined.mkv";
  const std::string report = to_json(media::convert::join_media_files(
      {(folder / "a.mkv").string(), (folder / "b.mkv").string()}, output.string(), {}, true));
  ASSERT_EQ(status(report), "PASSED") << report;
  const std::vector<std::string> pictures = test::decoded_frame_hashes(output, "0:v:0");
  EXPECT_EQ(pictures, concatenated({test::decoded_frame_hashes(folder / "a.mkv", "0:v:0"),
                                    test::decoded_frame_hashes(folder / "b.mkv", "0:v:0")}));
  ASSERT_EQ(pictures.size(), 20U);
  // Key pictures every 5 pictures of 40 ms: the second input's second one last.
  for (const int key : {5, 10, 15}) {
    SCOPED_TRACE(key);
    const test::ProgramRun seek = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-ss",
                                                     std::to_string(key * 0.04), "-i", output.string(), "-map",
                                                     "0:v:0", "-frames:v", "1", "-f", "framemd5", "-"});
    ASSERT_EQ(seek.exit_code, 0) << seek.err;
    EXPECT_EQ(seek.out.substr(seek.out.rfind(',', seek.out.size() - 2) + 1), pictures[key] + "\n");
  }
}

// FFmpeg reads an Opus track of Matroska earlier by its pre-skip than it was
// written: a join must not move the audio against the video by that much.
TEST(MediaJoiner, OpusKeepsItsPlaceBesideTheVideo) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  test::AudioTrack opus;
  opus.codec = test::AudioCodec::opus;
  options.audio = {opus};
  test::make_test_clip(folder / "a.mkv", options);
  const fs::path output = folder / "joined.mkv";
  const std::string report = to_json(media::convert::join_media_files(
      {(folder / "a.mkv").string(), (folder / "a.mkv").string()}, output.string(), {}, true));
  EXPECT_EQ(status(report), "PASSED") << report;
  const auto lead = [](const fs::path& path) {
    const auto video = test::probe_packet_times(path, 0);
    const auto audio = test::probe_packet_times(path, 1);
    return *std::min_element(audio.begin(), audio.end()) - *std::min_element(video.begin(), video.end());
  };
  EXPECT_NEAR(lead(output), lead(folder / "a.mkv"), 0.0011);
}

TEST(MediaJoiner, TitleCardsArePassedOverAsTemplate) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.title = "Feature";
  test::make_test_clip(folder / "feature.mkv", options);
  const std::vector<std::uint8_t> picture(16 * 16 * 4, 200);
  test::write_file_bytes(folder / "picture.bgra", picture);
  const std::string card = to_json(media::convert::create_title_media(folder / "feature.mkv", folder / "picture.bgra",
                                                                      16, 16, folder / "card.mkv", 0.2, 0, 0, "Card"));
  ASSERT_EQ(status(card), "PASSED") << card;

  const fs::path output = folder / "joined.mkv";
  const std::string report = to_json(media::convert::join_media_files(
      {(folder / "card.mkv").string(), (folder / "feature.mkv").string()}, output.string(), {}, true));
  EXPECT_EQ(status(report), "PASSED") << report;
  EXPECT_EQ(format_tags(output).find("VELTRANE_TITLE"), std::string::npos) << format_tags(output);
  EXPECT_NE(format_tags(output).find("TAG:title=Feature"), std::string::npos) << format_tags(output);
  EXPECT_EQ(test::probe_decoded_frame_count(output), 15);

  // Title cards only: the first is the template, and the tag still goes.
  const std::string cards = to_json(media::convert::join_media_files(
      {(folder / "card.mkv").string(), (folder / "card.mkv").string()}, (folder / "cards.mkv").string(), {}, false));
  EXPECT_EQ(status(cards), "PASSED") << cards;
  EXPECT_EQ(format_tags(folder / "cards.mkv").find("VELTRANE_TITLE"), std::string::npos);
  EXPECT_NE(format_tags(folder / "cards.mkv").find("TAG:title=Card\n"), std::string::npos);
}

TEST(MediaJoiner, CoverArtTravelsAsAnAttachment) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.audio = {aac()};
  options.cover_art = true;
  test::make_test_clip(folder / "covered.mp4", options);
  const fs::path output = folder / "joined.mkv";
  const std::string report = to_json(media::convert::join_media_files(
      {(folder / "covered.mp4").string(), (folder / "covered.mp4").string()}, output.string(), {}, true));
  EXPECT_EQ(status(report), "PASSED") << report;
  EXPECT_EQ(number(report, "streams"), 3);
  const auto streams = test::probe_streams(output);
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_TRUE(streams[2].attached_picture);
  EXPECT_EQ(streams[2].codec_name, "png");
  EXPECT_EQ(test::probe_stream_tag(output, 2, "filename"), "cover.png");
  EXPECT_EQ(test::probe_stream_tag(output, 2, "mimetype"), "image/png");
  // The cover's bytes are the source's.
  EXPECT_EQ(test::probe_packet_hashes(output, 2), test::probe_packet_hashes(folder / "covered.mp4", 2));
}

// A 16x16 JPEG picture from FFmpeg's MJPEG encoder.
std::vector<std::uint8_t> jpeg_picture() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  media::ffmpeg::CodecContextHandle encoder(avcodec_alloc_context3(codec));
  encoder->width = 16;
  encoder->height = 16;
  encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
  encoder->time_base = {1, 25};
  media::ffmpeg::FrameHandle frame(av_frame_alloc());
  frame->format = encoder->pix_fmt;
  frame->width = 16;
  frame->height = 16;
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
    throw std::runtime_error("jpeg encoder");
  }
  for (int plane = 0; plane < 3; ++plane) {
    std::fill_n(frame->data[plane], frame->linesize[plane] * (plane == 0 ? 16 : 8), plane == 0 ? 90 : 128);
  }
  if (avcodec_send_frame(encoder.get(), frame.get()) < 0 || avcodec_receive_packet(encoder.get(), packet.get()) < 0) {
    throw std::runtime_error("jpeg encode");
  }
  return {packet->data, packet->data + packet->size};
}

// `source`'s streams and packets with a JPEG attachment named `name` added.
void add_jpeg_attachment(const fs::path& source, const fs::path& output, const char* name) {
  const auto input = open_file(source);
  AVFormatContext* muxer = nullptr;
  if (avformat_alloc_output_context2(&muxer, nullptr, "matroska", nullptr) < 0) throw std::runtime_error("muxer");
  const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owned(muxer, [](AVFormatContext* context) {
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  });
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar);
    stream->codecpar->codec_tag = 0;
    stream->time_base = input->streams[i]->time_base;
  }
  const std::vector<std::uint8_t> picture = jpeg_picture();
  AVStream* attachment = avformat_new_stream(muxer, nullptr);
  attachment->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  attachment->codecpar->codec_id = AV_CODEC_ID_MJPEG;
  attachment->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(picture.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(picture.begin(), picture.end(), attachment->codecpar->extradata);
  attachment->codecpar->extradata_size = static_cast<int>(picture.size());
  av_dict_set(&attachment->metadata, "filename", name, 0);
  av_dict_set(&attachment->metadata, "mimetype", "image/jpeg", 0);
  if (media::ffmpeg::open_local_output(muxer, output) < 0 || avformat_write_header(muxer, nullptr) < 0) {
    throw std::runtime_error("attachment header");
  }
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    av_packet_rescale_ts(packet.get(), input->streams[packet->stream_index]->time_base,
                         muxer->streams[packet->stream_index]->time_base);
    if (av_interleaved_write_frame(muxer, packet.get()) < 0) throw std::runtime_error("attachment packet");
  }
  if (av_write_trailer(muxer) < 0) throw std::runtime_error("attachment trailer");
}

TEST(MediaJoiner, AJpegCoverKeepsItsName) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  test::make_test_clip(folder / "plain.mkv", options);
  add_jpeg_attachment(folder / "plain.mkv", folder / "poster.mkv", "poster.jpg");
  ASSERT_TRUE(test::probe_streams(folder / "poster.mkv")[1].attached_picture);
  const fs::path output = folder / "joined.mkv";
  const std::string report = to_json(media::convert::join_media_files(
      {(folder / "poster.mkv").string(), (folder / "poster.mkv").string()}, output.string(), {}, true));
  EXPECT_EQ(status(report), "PASSED") << report;
  EXPECT_EQ(test::probe_streams(output)[1].codec_name, "mjpeg");
  EXPECT_EQ(test::probe_stream_tag(output, 1, "filename"), "poster.jpg");
  EXPECT_EQ(test::probe_stream_tag(output, 1, "mimetype"), "image/jpeg");
  EXPECT_EQ(test::probe_packet_hashes(output, 1), test::probe_packet_hashes(folder / "poster.mkv", 1));
}

TEST(MediaJoiner, RefusalsLeaveTheOutputAsItWas) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.audio = {aac()};
  test::make_test_clip(folder / "a.mkv", options);
  options.audio = {aac(44100)};
  test::make_test_clip(folder / "rate.mkv", options);
  options.audio = {aac()};
  options.subtitles = {{0, 200, "Hello"}};
  test::make_test_clip(folder / "subtitled.mkv", options);
  options.subtitles = {};
  options.cover_art = true;
  test::make_test_clip(folder / "covered.mp4", options);
  test::MediaCopyChanges one_byte;
  one_byte.packet = [](int stream, std::size_t, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> changed(bytes.begin(), bytes.end());
    if (stream == 2) changed.back() ^= 1;
    return changed;
  };
  test::copy_media_file(folder / "covered.mp4", folder / "recovered.mp4", one_byte);
  test::make_test_clip(folder / "extras.mp4", test::mp4_extras_options());
  ASSERT_EQ(::mkfifo((folder / "fifo.mkv").c_str(), 0600), 0);
  fs::create_directory(folder / "folder.mkv");

  const fs::path output = folder / "out.mkv";
  const std::string standing = "an earlier join";
  test::write_file_bytes(output, std::vector<std::uint8_t>(standing.begin(), standing.end()));
  const std::vector<std::string> entries = folder.entries();

  const std::string a = (folder / "a.mkv").string();
  const std::string o = output.string();
  struct Case {
    std::vector<std::string> inputs;
    std::string output;
    std::string error;
    std::string detail = {};  // the sentence naming the input, where the error alone does not
  };
  const Case cases[] = {
      {{}, o, "joiner list is empty"},
      {{a, (folder / "OUT.MKV").string()}, o, "source and output paths must differ"},
      {{(folder / "missing.mkv").string(), a}, (folder / "A.MKV").string(), "source and output paths must differ"},
      {{a, a}, (folder / "out.h264").string(), "unsupported Joiner output container",
       "output " + (folder / "out.h264").string() + ": the extension .h264 names no container this writes; it writes " +
           kJoinerContainers},
      {{a, a}, (folder / "out.xyz").string(), "unsupported Joiner output container",
       "output " + (folder / "out.xyz").string() + ": the extension .xyz names no container this writes; it writes " +
           kJoinerContainers},
      {{a, (folder / "missing.mkv").string()}, o, "input open failed",
       "input 2 " + (folder / "missing.mkv").string() + " does not exist"},
      {{a, (folder / "fifo.mkv").string()}, o, "input open failed",
       "input 2 " + (folder / "fifo.mkv").string() + " is not a regular file"},
      {{a, (folder / "rate.mkv").string()}, o, "stream codecs, artwork or settings differ",
       "input 2 " + (folder / "rate.mkv").string() + " cannot follow input 1 " + a +
           ": joined stream 1 (stream 1 of input 2) differs, 44100 Hz against 48000 Hz; convert one input's audio "
           "with --audio-transform (--codec, --sample-rate, --channels) to match the other, then join"},
      // Inputs are opened ahead of their check: the first one in the list's
      // order to fail is the one named.
      {{a, (folder / "rate.mkv").string(), (folder / "missing.mkv").string(), (folder / "fifo.mkv").string()}, o,
       "stream codecs, artwork or settings differ",
       "input 2 " + (folder / "rate.mkv").string() + " cannot follow input 1 " + a +
           ": joined stream 1 (stream 1 of input 2) differs, 44100 Hz against 48000 Hz; convert one input's audio "
           "with --audio-transform (--codec, --sample-rate, --channels) to match the other, then join"},
      {{a, a, a, a, (folder / "fifo.mkv").string(), (folder / "missing.mkv").string()}, o, "input open failed",
       "input 5 " + (folder / "fifo.mkv").string() + " is not a regular file"},
      {{a, (folder / "subtitled.mkv").string()}, o, "media stream counts differ"},
      {{(folder / "covered.mp4").string(), (folder / "recovered.mp4").string()}, o,
       "stream codecs, artwork or settings differ",
       "input 2 " + (folder / "recovered.mp4").string() + " cannot follow input 1 " +
           (folder / "covered.mp4").string() +
           ": joined stream 2 (stream 2 of input 2) differs, another cover picture; export one input without its "
           "cover (--export-selected with its other streams), then join"},
      {{a, (folder / "extras.mp4").string()}, o,
       "Input 2: Joiner cannot preserve input stream 2 (mov_text) in its Matroska intermediate. Export the required "
       "video, audio and subtitle tracks to a compatible file first, then add that file to the Joiner. The original "
       "file is unchanged."},
      {{a, a}, (folder / "folder.mkv").string(), "Output open failed: Is a directory"},
      {{a, a}, (folder / "fifo.mkv").string(), "Output open failed: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Progress progress;
    const std::string report = to_json(media::convert::join_media_files(c.inputs, c.output, progress.callback(), true));
    EXPECT_EQ(report, to_json(media::convert::join_failure(c.error, c.detail)));
    EXPECT_EQ(folder.entries(), entries);
    EXPECT_EQ(test::read_file(output), standing);
    for (const std::string& call : progress.calls) EXPECT_EQ(call.rfind("checking ", 0), 0u) << call;
  }
  EXPECT_TRUE(fs::is_empty(folder / "folder.mkv"));
  EXPECT_EQ(to_json(media::convert::join_failure("a \"quoted\"\nline")),
            "{\"schema\":\"media-joiner-v1\",\"status\":\"FAILED\",\"error\":\"a \\\"quoted\\\"\\nline\",\"reason\":\"a \\\"quoted\\\"\\nline\"}");
}

// A Matroska output its caller reserved as an empty file: the passed join
// takes the name once the release freed it, never moving over a file; a name
// planted after the release, or a refused release, fails the join and the
// name stays as it stands.
TEST(MediaJoiner, AReservedOutputIsTakenOnlyOnceReleasedAndFree) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.audio = {aac()};
  test::make_test_clip(folder / "a.mkv", options);
  const std::string a = (folder / "a.mkv").string();
  using test::ReleaseScript;
  for (const ReleaseScript kind : {ReleaseScript::frees, ReleaseScript::planted, ReleaseScript::refused}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const fs::path output = folder.write("joined.mkv", "");
    int releases = 0;
    const platform::ReleaseReservation release = test::scripted_release(output, kind, releases);
    const std::string report = to_json(media::convert::join_media_files({a, a}, output.string(), {}, true, release));
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"a.mkv", "joined.mkv"}));
    if (kind == ReleaseScript::frees) {
      EXPECT_EQ(status(report), "PASSED") << report;
      EXPECT_EQ(test::probe_decoded_frame_count(output), 20);
    } else {
      EXPECT_EQ(report, to_json(media::convert::join_failure("Output open failed: File exists")));
      EXPECT_EQ(test::read_file(output), kind == ReleaseScript::planted ? test::kPlantedText : "");
    }
    fs::remove(output);
  }
}

// The validating read-back is shown to a watch, so that later checks of the
// joined file need not read it again: every packet of the published file, to
// its end, from the very file that is then published. Without validation
// nothing is read back and nothing shown.
TEST(MediaJoiner, ShowsItsReadBackOfThePublishedFile) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.audio = {aac()};
  test::make_test_clip(folder / "a.mkv", options);
  const std::string a = (folder / "a.mkv").string();
  for (const bool validate : {true, false}) {
    SCOPED_TRACE(validate);
    const fs::path output = folder / "joined.mkv";
    std::uint64_t shown = 0;
    int ended = 0;
    std::optional<platform::OpenFileState> read_state;
    const media::ffmpeg::PacketWatch watch{
        [&shown](const AVFormatContext&, const AVPacket&) { ++shown; },
        [&](const AVFormatContext&, const fs::path& path, int status) {
          ended = status;
          if (const auto file = platform::ReadOnlyFile::open(path)) read_state = file->state();
        },
        {}};
    const std::string report = to_json(media::convert::join_media_files(
        {a, a}, output.string(), {}, validate, {}, media::ffmpeg::WrittenFile::delivered, false, watch));
    ASSERT_EQ(status(report), "PASSED") << report;
    std::uint64_t packets = 0;
    media::ffmpeg::FormatInputHandle input;
    ASSERT_GE(media::ffmpeg::open_local_input(input, output), 0);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input.get(), packet) >= 0) {
      ++packets;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    if (validate) {
      EXPECT_GT(packets, 20U);
      EXPECT_EQ(shown, packets);
      EXPECT_EQ(ended, AVERROR_EOF);
      const auto published = platform::ReadOnlyFile::open(output);
      ASSERT_TRUE(published && read_state);
      EXPECT_TRUE(platform::same_written_content(*published->state(), *read_state));
    } else {
      EXPECT_EQ(shown, 0U);
      EXPECT_FALSE(read_state);
    }
    fs::remove(output);
  }
}

TEST(MediaJoiner, WriteFailuresReportTheirPlace) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.audio = {aac()};
  test::make_test_clip(folder / "a.mkv", options);
  test::make_test_clip(folder / "b.mkv", options);
  const fs::path output = folder / "out.mkv";
  const std::string standing = "an earlier join";
  test::write_file_bytes(output, std::vector<std::uint8_t>(standing.begin(), standing.end()));
  const std::vector<std::string> inputs = {(folder / "a.mkv").string(), (folder / "b.mkv").string()};

  // The second input disappears between its check and its copy: the copy
  // that failed on it fails on that change.
  const std::string deleted = to_json(media::convert::join_media_files(
      inputs, output.string(),
      [&](const std::string& phase, std::uint64_t done, std::uint64_t) {
        if (phase == "joining" && done == 1) fs::remove(folder / "b.mkv");
      },
      true));
  EXPECT_EQ(deleted, "{\"schema\":\"media-joiner-v1\",\"status\":\"FAILED\",\"error\":\"source changed during export\",\"reason\":\"source changed during export\"}");
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"a.mkv", "out.mkv"}));
  EXPECT_EQ(test::read_file(output), standing);
  test::make_test_clip(folder / "b.mkv", options);

  // A trailer that cannot be written: a file-size limit, in a child process,
  // one byte short of the whole file (the muxer's buffer holds all the rest
  // until the trailer).
  ASSERT_EQ(status(to_json(media::convert::join_media_files(inputs, (folder / "whole.mkv").string(), {}, false))),
            "PASSED");
  const rlim_t whole = fs::file_size(folder / "whole.mkv");
  fs::remove(folder / "whole.mkv");
  test::ForkedChild child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{whole - 1, whole - 1};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    const std::string report = to_json(media::convert::join_media_files(inputs, output.string(), {}, true));
    return core::json_string(report, "error") == "packet write failed" && number(report, "input_index") == 0 &&
                   number(report, "stream_index") == -1 && core::json_string(report, "ffmpeg_error") == "File too large"
               ? 0
               : 1;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"a.mkv", "b.mkv", "out.mkv"}));
  EXPECT_EQ(test::read_file(output), standing);

  // A time that no longer fits in microseconds on the output timeline fails
  // at its packet instead of being written as some other time.
  test::ClipOptions video_only;
  video_only.frames = 10;
  test::make_test_clip(folder / "v.mkv", video_only);
  test::MediaCopyChanges far;
  far.timing = [](int, std::size_t packet, AVPacket& moved) {
    if (packet == 9) moved.pts = moved.dts = std::int64_t{1} << 62;
  };
  test::copy_media_file(folder / "v.mkv", folder / "far.mkv", far);
  const std::string overflow = to_json(media::convert::join_media_files(
      {(folder / "far.mkv").string(), (folder / "v.mkv").string()}, output.string(), {}, true));
  EXPECT_EQ(error(overflow), "packet write failed") << overflow;
  EXPECT_EQ(number(overflow, "input_index"), 0) << overflow;
  EXPECT_EQ(number(overflow, "stream_index"), 0) << overflow;
  EXPECT_EQ(core::json_string(overflow, "ffmpeg_error"), "Invalid data found when processing input") << overflow;
  EXPECT_EQ(test::read_file(output), standing);

  // The report's FFmpeg text is escaped.
  media::convert::JoinFailureContext context;
  context.input_index = 2;
  EXPECT_NE(to_json(media::convert::packet_write_failure_report(context, AVERROR_INVALIDDATA))
                .find("\"input_index\":2,\"stream_index\":-1,"),
            std::string::npos);
  EXPECT_EQ(core::json_string(to_json(media::convert::packet_write_failure_report(context, AVERROR_INVALIDDATA)),
                              "ffmpeg_error"),
            "Invalid data found when processing input");
}

// A transport stream with a long run of padding in mid-file makes the demuxer
// give up a read early (EAGAIN): the scan and the copy read on through it.
TEST(MediaJoiner, ReadsThroughPaddingRuns) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 50;
  options.width = 320;
  options.height = 240;
  test::make_test_clip(folder / "whole.ts", options);
  std::string bytes = test::read_file(folder / "whole.ts");
  bytes.insert(bytes.size() / 2 / 188 * 188, std::string(150 * 1024, '\0'));
  const fs::path gap = folder / "gap.ts";
  test::write_file_bytes(gap, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  const fs::path output = folder / "joined.mkv";
  const std::string report =
      to_json(media::convert::join_media_files({gap.string(), gap.string()}, output.string(), {}, true));
  EXPECT_EQ(status(report), "PASSED") << report;
  const int pictures = test::probe_streams(folder / "whole.ts")[0].packets;
  EXPECT_EQ(number(report, "packets_written"), 2 * pictures);
  EXPECT_EQ(test::probe_streams(output)[0].packets, 2 * pictures);
  EXPECT_EQ(test::probe_stream_tag(output, 0, "VELTRANE_FRAME_COUNT"), std::to_string(2 * pictures));
}

// A transport stream whose audio appears only after the stream information
// was read: 8 s of video alone, 1 s of video and audio, null packets and 1 s
// of video alone (same PIDs), one after the other; the null packets keep the
// audio out of the tail FFmpeg reads for the duration. The copy refuses the
// stream it never checked.
TEST(MediaJoiner, AStreamAppearingLaterFailsTheCopy) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 200;
  test::make_test_clip(folder / "head.ts", options);
  options.frames = 25;
  options.audio = {aac()};
  test::make_test_clip(folder / "middle.ts", options);
  options.audio = {};
  test::make_test_clip(folder / "tail.ts", options);
  std::string null_packet(188, '\xff');
  null_packet.replace(0, 4, "\x47\x1f\xff\x10");
  std::string nulls;
  for (int i = 0; i < 2500; ++i) nulls += null_packet;
  const std::string bytes = test::read_file(folder / "head.ts") + test::read_file(folder / "middle.ts") + nulls +
                            test::read_file(folder / "tail.ts");
  const fs::path grown = folder / "grown.ts";
  test::write_file_bytes(grown, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_EQ(open_file(grown)->nb_streams, 1u);

  const std::string report = to_json(
      media::convert::join_media_files({grown.string(), grown.string()}, (folder / "out.mkv").string(), {}, true));
  EXPECT_EQ(error(report), "packet write failed") << report;
  EXPECT_EQ(number(report, "input_index"), 0) << report;
  EXPECT_EQ(number(report, "stream_index"), -1) << report;
  EXPECT_EQ(core::json_string(report, "ffmpeg_error"), "Invalid data found when processing input") << report;
  EXPECT_FALSE(fs::exists(folder / "out.mkv"));
}

// ---- Other containers, through a Matroska staging join ----

// What a staged join leaves beside its output: nothing of its own.
bool no_staging_left(const test::ScratchFolder& folder) {
  for (const std::string& name : folder.entries()) {
    if (name.find(".veltrane-") != std::string::npos) return false;
  }
  return true;
}

TEST(MediaJoiner, OtherContainersAreRemuxedFromAStagingJoin) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 24;
  options.gop = 12;
  options.b_frames = 2;
  options.audio = {aac()};
  options.chapters = {{0, 960, "One"}};
  test::make_test_clip(folder / "a.mp4", options);
  options.frames = 12;
  options.chapters = {{0, 480, "Two"}};
  test::make_test_clip(folder / "b.mp4", options);
  const std::vector<std::string> inputs = {(folder / "a.mp4").string(), (folder / "b.mp4").string()};
  const std::vector<std::string> pictures = concatenated({test::decoded_frame_hashes(folder / "a.mp4", "0:v:0"),
                                                          test::decoded_frame_hashes(folder / "b.mp4", "0:v:0")});

  for (const char* name : {"joined.mp4", "joined.ts"}) {
    SCOPED_TRACE(name);
    const fs::path output = folder / name;
    Progress progress;
    const std::string report =
        to_json(media::convert::join_media_files(inputs, output.string(), progress.callback(), true));
    const test::JsonValue json = test::parse_json_or_throw(report);
    EXPECT_EQ(json.keys(), (std::vector<std::string>{"schema", "status", "container", "smart_copy", "join_report",
                                                     "remux_report"}));
    EXPECT_EQ(json["schema"].text, "media-joiner-container-v1");
    EXPECT_EQ(json["status"].text, "PASSED") << report;
    EXPECT_EQ(json["container"].text, output.extension() == ".mp4" ? "mp4" : "mpegts");
    EXPECT_TRUE(json["smart_copy"].boolean);
    // The staging join is checked by its structure; the remux reads the final file back.
    EXPECT_EQ(json["join_report"]["schema"].text, "media-joiner-v1");
    EXPECT_EQ(json["join_report"]["status"].text, "PASSED");
    EXPECT_EQ(json["join_report"]["file_validation"].text, "NOT_REQUESTED");
    EXPECT_EQ(json["remux_report"]["schema"].text, "container-remux-v1");
    EXPECT_EQ(json["remux_report"]["status"].text, "PASSED");
    EXPECT_EQ(progress.calls, (std::vector<std::string>{"checking 0/2", "checking 1/2", "joining 0/2",
                                                        "joining 1/2", "checking-output 2/2"}));
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v:0"), pictures);
    EXPECT_TRUE(no_staging_left(folder)) << testing::PrintToString(folder.entries());
  }
  // The staging file's chapters reach the MP4 at their starts: the first
  // picture shows at 0 (the stage's lead for the decode times left out), each
  // input's chapter where its first picture shows.
  EXPECT_EQ(test::probe_chapters(folder / "joined.mp4"),
            (std::vector<std::string>{"0.000000,0.960000,One", "0.960000,1.440000,Two"}));

  // Failures: the fixed remux report when the staging join failed, whatever
  // stood at the output left as it was, and no staging file.
  options.audio = {aac(44100)};
  test::make_test_clip(folder / "rate.mp4", options);
  fs::create_directory(folder / "folder.mp4");
  const fs::path output = folder / "joined.mp4";
  const std::string standing = test::read_file(output);
  const std::string stage_failed =
      "{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\",\"reason\":\"Joiner stage failed\"}";
  struct Case {
    std::vector<std::string> inputs;
    fs::path output;
    std::string join_error;  // empty: the staging join passed and the remux failed
    std::string join_detail = {};
  };
  const Case cases[] = {
      {{inputs[0], (folder / "rate.mp4").string()}, output, "stream codecs, artwork or settings differ",
       "input 2 " + (folder / "rate.mp4").string() + " cannot follow input 1 " + inputs[0] +
           ": joined stream 1 (stream 1 of input 2) differs, 44100 Hz against 48000 Hz; convert one input's audio "
           "with --audio-transform (--codec, --sample-rate, --channels) to match the other, then join"},
      {{inputs[0], (folder / "missing.mp4").string()}, output, "input open failed",
       "input 2 " + (folder / "missing.mp4").string() + " does not exist"},
      {inputs, folder / "missing" / "joined.mp4", "Output open failed: No such file or directory"},
      {inputs, folder / "folder.mp4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.string() + " " + c.join_error);
    const std::string report = to_json(media::convert::join_media_files(c.inputs, c.output.string(), {}, true));
    const test::JsonValue json = test::parse_json_or_throw(report);
    EXPECT_EQ(json["schema"].text, "media-joiner-container-v1");
    EXPECT_EQ(json["status"].text, "FAILED") << report;
    if (c.join_error.empty()) {
      EXPECT_EQ(json["join_report"]["status"].text, "PASSED") << report;
      EXPECT_EQ(json["remux_report"]["status"].text, "FAILED") << report;
    } else {
      // The join's refusal on the line's top level too.
      const std::string top = ",\"reason\":" + core::json_quote(c.join_error) +
                              (c.join_detail.empty() ? "" : ",\"detail\":" + core::json_quote(c.join_detail));
      EXPECT_EQ(report,
                "{\"schema\":\"media-joiner-container-v1\",\"status\":\"FAILED\",\"container\":\"mp4\"" + top +
                    ",\"smart_copy\":true,\"join_report\":" +
                    to_json(media::convert::join_failure(c.join_error, c.join_detail)) + ",\"remux_report\":" +
                    stage_failed + "}");
    }
    EXPECT_EQ(test::read_file(output), standing);
    EXPECT_TRUE(fs::is_empty(folder / "folder.mp4"));
    EXPECT_TRUE(no_staging_left(folder)) << testing::PrintToString(folder.entries());
  }
}

// The first sample above `level` of a file's first audio stream decoded as
// FFmpeg plays it (mono, 32-bit float), or -1.
std::int64_t first_sample_above(const fs::path& path, float level) {
  const test::ProgramRun decoded = test::run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map", "0:a:0", "-ac", "1", "-f", "f32le", "-"});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  for (std::size_t i = 0; i + 4 <= decoded.out.size(); i += 4) {
    float sample = 0;
    std::memcpy(&sample, decoded.out.data() + i, sizeof sample);
    if (std::abs(sample) > level) return static_cast<std::int64_t>(i / 4);
  }
  return -1;
}

// AAC that FFmpeg's MP4 writer primed (1024 samples hidden by the edit list)
// through the Matroska stage of the join and of the whole-file export into MP4
// and MOV: every packet plays the 1024 samples it decodes to but the last one,
// and the priming stays hidden: ffprobe shows the audio from the first
// picture's time. The first input's partial last frame plays whole in the
// middle of the stream, so a click in the second input, decoded sample after
// sample, stays within half a frame of its picture whether that frame is kept
// (696 samples of 1024) or the frame after it goes (240 of 1024).
TEST(MediaJoiner, AacThroughTheStageKeepsItsSamplesAndItsHiddenPriming) {
  constexpr int kRate = 44100;
  constexpr std::int64_t kHalfFrame = 512;
  for (const double seconds : {1.2, 1.12}) {
    SCOPED_TRACE(seconds);
    test::ScratchFolder folder;
    const fs::path clip = folder / "clip.mp4";
    const fs::path click = folder / "click.mp4";
    const std::string span = std::to_string(seconds);
    for (const auto& [path, sound] :
         {std::pair{clip, "sine=frequency=440:duration=" + span},
          std::pair{click, "aevalsrc='if(between(t,0.5,0.51),0.9,0)':d=" + span + ":s=44100"}}) {
      const test::ProgramRun made = test::run_program(
          {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25:duration=" + span,
           "-f", "lavfi", "-i", sound, "-c:v", "libx264", "-g", "25", "-bf", "2", "-c:a", "aac", "-shortest",
           path.string()});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    const auto lines = [](const fs::path& path, const std::string& streams, const std::string& entries) {
      std::vector<std::string> values;
      std::istringstream text(test::run_ffprobe(
          {"-v", "error", "-select_streams", streams, "-show_entries", entries, "-of", "csv=p=0", path.string()}));
      // A packet with side data gets fields of its own after the first.
      for (std::string line; std::getline(text, line);) {
        if (!line.empty()) values.push_back(line.substr(0, line.find(',')));
      }
      return values;
    };
    // The source's own priming: its first packet before 0, hidden.
    ASSERT_LT(test::probe_packet_times(clip, 1).front(), 0.0);
    ASSERT_EQ(lines(clip, "a:0", "stream=start_time"), lines(clip, "v:0", "stream=start_time"));
    // The source's last frame is a partial one.
    const std::string partial = lines(clip, "a:0", "packet=duration").back();
    ASSERT_NE(partial, "1024");
    const std::int64_t click_at = first_sample_above(click, 0.5);
    ASSERT_NEAR(click_at, kRate / 2, kHalfFrame);
    const std::vector<std::string> inputs = {clip.string(), click.string()};
    for (const char* name : {"joined.mp4", "joined.mov", "exported.mp4"}) {
      SCOPED_TRACE(name);
      const fs::path output = folder / name;
      const bool joined = std::string(name).starts_with("joined");
      const bool passed = joined ? media::convert::join_media_files(inputs, output.string(), {}, true).passed()
                                 : media::convert::export_media(clip.string(), output.string(), {}, true).passed();
      ASSERT_TRUE(passed);
      std::vector<std::string> durations = lines(output, "a:0", "packet=duration");
      ASSERT_GT(durations.size(), 2u);
      durations.pop_back();
      EXPECT_EQ(durations, std::vector<std::string>(durations.size(), "1024"));
      if (!joined) {
        EXPECT_EQ(lines(output, "a:0", "packet=duration").back(), partial);
      }
      EXPECT_EQ(lines(output, "a:0", "stream=duration"), lines(output, "v:0", "stream=duration"));
      EXPECT_LT(test::probe_packet_times(output, 1).front(), 0.0);
      EXPECT_EQ(lines(output, "a:0", "stream=start_time"), lines(output, "v:0", "stream=start_time"));
      EXPECT_EQ(lines(output, "v:0", "stream=start_time"), std::vector<std::string>{"0.000000"});
      if (joined) {
        EXPECT_NEAR(first_sample_above(output, 0.5), std::llround(seconds * kRate) + click_at, kHalfFrame);
      }
    }
  }
}

// Recordings whose rate changes (60, 30 and 15 pictures a second, B
// pictures) on a 1/600 clock and on 90 kHz with a tick or two of jitter:
// through the Matroska stage of the whole-file and selected-stream exports and
// of the join, every picture keeps its own time (the second input's shifted
// by the first one's span), to one tick of the output's clock; MP4 and MOV
// keep the source's clock, a transport stream its 90 kHz.
TEST(MediaJoiner, VariableRatePicturesKeepTheirOwnTimesThroughTheStage) {
  test::ScratchFolder folder;
  const auto make = [&folder](const char* name, std::vector<std::string> clock, const char* filter) {
    const fs::path path = folder / name;
    std::vector<std::string> arguments = {
        "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=60:duration=2",
        "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-vf",
        std::string("select='lt(t,0.5)+gte(t,0.5)*lt(t,1)*not(mod(n,2))+gte(t,1)*not(mod(n,4))'") + filter,
        "-fps_mode", "vfr", "-c:v", "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    arguments.insert(arguments.end(), clock.begin(), clock.end());
    arguments.push_back(path.string());
    const test::ProgramRun made = test::run_program(arguments);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  };
  const fs::path v600 = make("v600.mov", {"-video_track_timescale", "600"}, "");
  const fs::path jitter = make("jitter.mov", {"-enc_time_base", "1/90000", "-video_track_timescale", "90000"},
                               ",settb=1/90000,setpts='PTS+mod(N,3)'");
  // Two camera recordings: three rates in turn, B pictures, and the last
  // sample lasting its own step as cameras write it.
  const auto camera = [&folder](const char* name, const char* seconds) {
    const fs::path path = folder / name;
    const test::ProgramRun made = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         std::string("testsrc2=size=96x64:rate=60:duration=") + seconds, "-f", "lavfi", "-i",
         std::string("sine=sample_rate=48000:duration=") + seconds, "-vf",
         "select='if(lt(mod(t\\,3)\\,1)\\,1\\,if(lt(mod(t\\,3)\\,2)\\,not(mod(n\\,2))\\,not(mod(n\\,4))))'",
         "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "60", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-video_track_timescale", "600", path.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_GT(give_last_sample_its_step(path), 0u);
    return path;
  };
  const fs::path first = camera("first.mov", "2");
  const fs::path second = camera("second.mov", "3");
  // The pictures' times in seconds (sorted) and the clock, by ffprobe.
  struct Times {
    std::string clock;
    std::vector<long double> seconds;
    long double tick = 0;
  };
  const auto times = [](const fs::path& path) {
    Times read;
    std::istringstream base(test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                               "stream=time_base", "-of", "csv=p=0", path.string()})
                                .out);
    std::getline(base, read.clock);
    long long num = 0, den = 1;
    std::sscanf(read.clock.c_str(), "%lld/%lld", &num, &den);
    read.tick = static_cast<long double>(num) / den;
    std::istringstream lines(test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "packet=pts", "-of", "csv=p=0", path.string()})
                                 .out);
    for (std::string line; std::getline(lines, line);) {
      long long pts = 0;
      if (std::sscanf(line.c_str(), "%lld", &pts) == 1) read.seconds.push_back(pts * read.tick);
    }
    std::sort(read.seconds.begin(), read.seconds.end());
    return read;
  };
  struct Case {
    const fs::path& source;
    const char* route;
    const char* file;
    const char* clock;
    const fs::path* joined = nullptr;  // the second input of a join (none: the source again)
  };
  const Case cases[] = {
      {v600, "export", "v600.mp4", "1/600"},    {v600, "selected", "v600-selected.ts", "1/90000"},
      {v600, "join", "v600-joined.mov", "1/600"}, {jitter, "export", "jitter.ts", "1/90000"},
      {jitter, "join", "jitter-joined.mp4", "1/90000"}, {jitter, "join", "jitter-joined.mkv", "1/1000"},
      {first, "join", "cameras.mov", "1/600", &second}, {first, "join", "cameras.mp4", "1/600", &second},
      {first, "join", "cameras.mkv", "1/1000", &second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path output = folder / c.file;
    const std::string route = c.route;
    bool passed = false;
    const fs::path& joined = c.joined != nullptr ? *c.joined : c.source;
    if (route == "join") {
      passed = media::convert::join_media_files({c.source.string(), joined.string()}, output.string(), {}, true)
                   .passed();
    } else if (route == "export") {
      passed = media::convert::export_media(c.source.string(), output.string(), {}, true).passed();
    } else {
      passed = media::convert::export_media_selected_streams(c.source.string(), output.string(), {0, 1}, {}, true)
                   .passed();
    }
    ASSERT_TRUE(passed);
    const Times delivered = times(output);
    EXPECT_EQ(delivered.clock, c.clock);
    // Each input's pictures from where the one before ends: its last picture
    // lasting its own duration, the last entry of its sample table.
    std::vector<long double> expected;
    long double start = 0;
    for (const fs::path* input : {&c.source, &joined}) {
      const Times source = times(*input);
      for (const long double t : source.seconds) expected.push_back(t - source.seconds.front() + start);
      start += source.seconds.back() + last_sample_ticks(*input) * source.tick - source.seconds.front();
      if (route != "join") break;
    }
    ASSERT_EQ(delivered.seconds.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(delivered.seconds[i] - delivered.seconds.front(), expected[i], delivered.tick * 1.0001L)
          << "picture " << i;
      if (i > 0) {
        EXPECT_LT(delivered.seconds[i - 1], delivered.seconds[i]) << "picture " << i;
      }
    }
  }
}

// Staging reservations: a fresh name of the staging form each time, created empty.
TEST(MediaJoiner, ChaptersKeepTheirStartsWithinTheirInputInEveryChapteredContainer) {
  // Three 1 s, 2 s and 1 s pieces; only the second has chapters, from its
  // start, and its chapter track runs to 5 s: "B2" ends past its pictures
  // and "late" starts after them.
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 25;
  test::make_test_clip(folder / "a.mp4", options);
  test::make_test_clip(folder / "c.mp4", options);
  options.frames = 50;
  options.chapters = {{0, 1000, "B1"}, {1000, 3000, "B2"}, {3000, 5000, "late"}};
  test::make_test_clip(folder / "b.mp4", options);
  const std::vector<std::string> inputs = {(folder / "a.mp4").string(), (folder / "b.mp4").string(),
                                           (folder / "c.mp4").string()};
  struct Case {
    const char* output;
    std::vector<std::string> chapters;  // start,end,title as ffprobe lists them
  };
  // B's chapters from its place at 1 s, held to its 2 s; MP4 and MOV chapter
  // tracks begin at 0, so an untitled chapter leads there.
  const Case cases[] = {
      {"joined.mkv", {"1.000000,2.000000,B1", "2.000000,3.000000,B2"}},
      {"joined.mp4", {"0.000000,1.000000,", "1.000000,2.000000,B1", "2.000000,3.000000,B2"}},
      {"joined.mov", {"0.000000,1.000000,", "1.000000,2.000000,B1", "2.000000,3.000000,B2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = folder / c.output;
    const std::string report = to_json(media::convert::join_media_files(inputs, output.string(), {}, true));
    ASSERT_NE(report.find("\"status\":\"PASSED\""), std::string::npos) << report;
    EXPECT_EQ(test::probe_chapters(output), c.chapters);
    EXPECT_EQ(test::run_ffprobe({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                 output.string()}),
              "4.000000\n");
  }
}

TEST(StagingSibling, ReservesAFreshNameBesideTheOutput) {
  test::ScratchFolder folder;
  int error = 0;
  const fs::path first = media::convert::reserve_staging_sibling(folder / "joined.mp4", "join-stage", ".mkv", error);
  const fs::path second = media::convert::reserve_staging_sibling(folder / "joined.mp4", "join-stage", ".mkv", error);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const fs::path& name : {first, second}) {
    EXPECT_EQ(name.parent_path(), folder.path());
    EXPECT_TRUE(std::regex_match(name.filename().string(), std::regex(R"(joined\.veltrane-join-stage-[0-9]+\.mkv)")))
        << name;
    EXPECT_EQ(fs::file_size(name), 0u);
  }
  EXPECT_TRUE(
      media::convert::reserve_staging_sibling(folder / "missing" / "a.mp4", "join-stage", ".mkv", error).empty());
  EXPECT_EQ(error, ENOENT);
}

// ---- The output check over hand-made files ----

TEST(JoinerOutputCheck, CountsStreamsAndPackets) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.audio = {aac()};
  options.cover_art = true;
  const fs::path file = folder / "covered.mkv";
  test::make_test_clip(file, options);
  const auto streams = test::probe_streams(file);
  ASSERT_EQ(streams.size(), 3u);
  const std::vector<std::uint64_t> written = {static_cast<std::uint64_t>(streams[0].packets),
                                              static_cast<std::uint64_t>(streams[1].packets), 0};
  const std::vector<media::convert::PlannedStream> plan = {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, false},
                                                           {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, false},
                                                           {AVMEDIA_TYPE_ATTACHMENT, AV_CODEC_ID_NONE, true}};

  // The cover is passed over: two streams mapped and read back.
  const media::convert::JoinOutputCheck passed = media::convert::check_joined_output(file, plan, true, written);
  EXPECT_TRUE(passed.structural && passed.readback);
  EXPECT_EQ(passed.packets_read, written[0] + written[1]);
  EXPECT_EQ(passed.packet_count_mismatches, 0u);

  // A packet count that differs.
  const media::convert::JoinOutputCheck short_count =
      media::convert::check_joined_output(file, plan, true, {written[0] + 1, written[1], 0});
  EXPECT_TRUE(short_count.structural);
  EXPECT_FALSE(short_count.readback);
  EXPECT_EQ(short_count.packet_count_mismatches, 1u);

  // Another codec than planned: nothing read, every stream that got packets a mismatch.
  std::vector<media::convert::PlannedStream> other = plan;
  other[1].codec = AV_CODEC_ID_AC3;
  const media::convert::JoinOutputCheck unmapped = media::convert::check_joined_output(file, other, true, written);
  EXPECT_FALSE(unmapped.readback);
  EXPECT_EQ(unmapped.packets_read, 0u);
  EXPECT_EQ(unmapped.validation_read_error, 0);
  EXPECT_EQ(unmapped.packet_count_mismatches, 2u);

  // A stream count other than planned fails the structure, with or without readback.
  const std::vector<media::convert::PlannedStream> two(plan.begin(), plan.begin() + 2);
  for (const bool validate : {false, true}) {
    const media::convert::JoinOutputCheck check = media::convert::check_joined_output(file, two, validate, written);
    EXPECT_FALSE(check.structural);
    const std::string report =
        to_json(media::convert::joiner_report(check, validate, 2, 2, 0, media::convert::JoinCounters{}));
    EXPECT_EQ(status(report), "FAILED VALIDATION");
    EXPECT_EQ(core::json_string(report, "structural_validation"), "FAILED");
    EXPECT_EQ(core::json_string(report, "file_validation"), validate ? "FAILED" : "NOT_REQUESTED");
    EXPECT_EQ(error(report), "completed Joiner output failed readback validation");
  }
  // Every picture at the time its input gives it, from the first one, to one
  // tick of the file's clock; a misplaced one fails the check.
  const std::optional<media::copy::DeliveredPictureTimes> own =
      media::copy::packet_picture_times(file, open_file(file).get(), {});
  ASSERT_TRUE(own && own->size() == 10u);
  struct Moved {
    const char* name;
    std::function<void(media::copy::DeliveredPictureTimes&)> change;
    std::uint64_t misplaced;
  };
  const Moved moved[] = {
      {"as read", [](media::copy::DeliveredPictureTimes&) {}, 0},
      {"one tick off", [](media::copy::DeliveredPictureTimes& t) { t.times[4] += 1; }, 0},
      {"two ticks off", [](media::copy::DeliveredPictureTimes& t) { t.times[4] += 2; }, 1},
      {"later from the sixth on",
       [](media::copy::DeliveredPictureTimes& t) {
         for (std::size_t i = 5; i < 10; ++i) t.times[i] += 40;
       },
       5},
      {"one more expected", [](media::copy::DeliveredPictureTimes& t) { t.times.push_back(t.end); }, 1},
  };
  for (const Moved& m : moved) {
    SCOPED_TRACE(m.name);
    media::copy::DeliveredPictureTimes expected = *own;
    m.change(expected);
    EXPECT_EQ(media::convert::misplaced_joined_pictures(file, expected), m.misplaced);
  }
  media::convert::JoinOutputCheck misplaced = passed;
  misplaced.picture_time_mismatches = 1;
  EXPECT_EQ(status(to_json(media::convert::joiner_report(misplaced, true, 2, 3, 0, media::convert::JoinCounters{}))),
            "FAILED VALIDATION");
  // The audio must be heard as written: a gap planted after the fifth AAC
  // frame (21.3 ms) fails as a break the join did not write beyond half a
  // frame, as drift below it; one the join wrote passes.
  struct Planted {
    const char* name;
    std::int64_t gap_ms;
    std::uint64_t written_breaks;
    bool readback;
    std::uint64_t break_mismatches;
  };
  const Planted planted[] = {
      {"as written", 0, 0, true, 0},
      {"a 5 ms gap drifts", 5, 0, false, 0},
      {"a 15 ms gap is a break the join did not write", 15, 0, false, 1},
      {"a 15 ms gap the join wrote", 15, 1, true, 0},
  };
  options.cover_art = false;
  const fs::path plain = folder / "plain.mkv";
  test::make_test_clip(plain, options);
  const std::vector<media::convert::PlannedStream> media_plan(plan.begin(), plan.begin() + 2);
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    test::MediaCopyChanges gap;
    gap.timing = [&p](int stream, std::size_t index, AVPacket& packet) {
      if (stream != 1 || index < 5) return;
      packet.pts += p.gap_ms;  // Matroska's milliseconds
      packet.dts += p.gap_ms;
    };
    const fs::path moved = folder / "moved.mkv";
    test::copy_media_file(plain, moved, gap);
    const media::convert::JoinOutputCheck check =
        media::convert::check_joined_output(moved, media_plan, true, {written[0], written[1]}, {0, p.written_breaks});
    EXPECT_EQ(check.readback, p.readback) << check.audio_drift_us;
    EXPECT_EQ(check.audio_break_mismatches, p.break_mismatches);
  }

  // Without validation the structure alone decides.
  const media::convert::JoinOutputCheck structural = media::convert::check_joined_output(file, plan, false, {});
  EXPECT_TRUE(structural.structural);
  EXPECT_EQ(status(to_json(media::convert::joiner_report(structural, false, 2, 3, 0, media::convert::JoinCounters{}))),
            "PASSED");
}

}  // namespace
