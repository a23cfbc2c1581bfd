// The container probe on generated files, checked against ffprobe.

#include "media/probe/container_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "core/source_identity.h"
#include "media/probe/probe_input.h"
#include "tests/media/probe/analysis_fixtures.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;
using veltrane::media::probe::probe_container;

namespace {

// Compared as a list, so the order counts as well as the names: a key added to or moved in the
// report has to be changed here too.
const std::vector<std::string> top_level_keys = {
    "schema",    "source_identity", "format",   "format_long_name", "start_time", "duration",
    "bit_rate",  "stream_count",    "chapter_count", "metadata",    "streams",    "chapters"};

// Expected of each stream whatever its type, so an audio stream has a "width" and a video stream a
// "sample_rate". "metadata" comes last, which the text search in a later test relies on.
const std::vector<std::string> stream_keys = {
    "index", "type", "codec", "codec_long_name", "profile", "level", "codec_tag", "bit_rate", "extradata_size",
    "disposition", "width", "height", "pixel_format", "time_base_num", "time_base_den", "frame_rate_num",
    "frame_rate_den", "avg_frame_rate_num", "avg_frame_rate_den", "sar_num", "sar_den", "field_order",
    "start_time", "duration", "sample_rate", "channels", "channel_layout", "color_range", "color_primaries",
    "color_transfer", "color_matrix", "hlg", "dolby_e", "s302m_carrier", "bitstream_audio_transport",
    "mastering_display_present", "content_light_present", "hdr10_plus_present", "dovi_config_present",
    "dovi_profile", "dovi_level", "metadata"};

// The report writes FFmpeg's AVMediaType as a number and ffprobe writes it as a word. A missing or
// other word gives -1, FFmpeg's value for an unknown type.
int media_type_number(const std::string& codec_type) {
  if (codec_type == "video") return 0;
  if (codec_type == "audio") return 1;
  if (codec_type == "data") return 2;
  if (codec_type == "subtitle") return 3;
  if (codec_type == "attachment") return 4;
  return -1;
}

// Joins two numbers of the report the way ffprobe prints a rational: 30000 and 1001 become
// "30000/1001". Nothing is reduced, so the report has to hold the same terms as ffprobe.
std::string ratio(const JsonValue& object, const char* num, const char* den, char separator = '/') {
  return std::to_string(object[num].integer()) + separator + std::to_string(object[den].integer());
}

// ffprobe writes container times in seconds with six decimals.
std::string seconds(std::int64_t microseconds) { return std::to_string(static_cast<double>(microseconds) / 1e6); }

JsonValue ffprobe_json(const fs::path& path) {
  return parse_json_or_throw(
      run_ffprobe({"-show_format", "-show_streams", "-show_chapters", "-of", "json", path.string()}));
}

// Every value the probe shares with ffprobe, which reads the file independently.
void expect_agrees_with_ffprobe(const JsonValue& report, const fs::path& path) {
  const JsonValue expected = ffprobe_json(path);
  const JsonValue& format = expected["format"];
  // The two documents use "format" differently: in the report it is the name itself, in ffprobe's
  // output an object that holds the name.
  EXPECT_EQ(report["format"].text, format["format_name"].text);
  EXPECT_EQ(report["format_long_name"].text, format["format_long_name"].text);
  // The report has whole microseconds, ffprobe a decimal text, so they are compared as text:
  // 200000 becomes "0.200000".
  EXPECT_EQ(seconds(report["start_time"].integer()), format["start_time"].text);
  EXPECT_EQ(seconds(report["duration"].integer()), format["duration"].text);
  EXPECT_EQ(std::to_string(report["bit_rate"].integer()), format["bit_rate"].text);
  EXPECT_EQ(report["stream_count"].integer(), format["nb_streams"].integer());
  // ffprobe leaves "tags" out when there are none, while the report must then have an empty map.
  // The decltype names the map type that string_map() returns.
  EXPECT_EQ(report["metadata"].string_map(), format.has("tags") ? format["tags"].string_map() : decltype(
                                                                        report["metadata"].string_map()){});

  const JsonValue& streams = report["streams"];
  // Both lists are indexed by the same i below, so a difference in length has to stop here. The
  // assertion leaves this helper and not the test that called it.
  ASSERT_EQ(streams.items.size(), expected["streams"].items.size());
  for (std::size_t i = 0; i < streams.items.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const JsonValue& ours = streams[i];
    const JsonValue& theirs = expected["streams"][i];
    EXPECT_EQ(ours.keys(), stream_keys);
    EXPECT_EQ(ours["index"].integer(), theirs["index"].integer());
    EXPECT_EQ(ours["type"].integer(), media_type_number(theirs["codec_type"].text));
    EXPECT_EQ(ours["codec"].text, theirs["codec_name"].text);
    EXPECT_EQ(ours["codec_long_name"].text, theirs["codec_long_name"].text);
    // ffprobe prints the tag in hexadecimal, and base 16 accepts the 0x prefix: "0x001b" is 27.
    EXPECT_EQ(ours["codec_tag"].integer(), std::stoll(theirs["codec_tag"].text, nullptr, 16));
    EXPECT_EQ(ours["extradata_size"].integer(), theirs.has("extradata_size") ? theirs["extradata_size"].integer() : 0);
    EXPECT_EQ(ratio(ours, "time_base_num", "time_base_den"), theirs["time_base"].text);
    EXPECT_EQ(ratio(ours, "frame_rate_num", "frame_rate_den"), theirs["r_frame_rate"].text);
    EXPECT_EQ(ratio(ours, "avg_frame_rate_num", "avg_frame_rate_den"), theirs["avg_frame_rate"].text);
    // ffprobe drops a time that is not known. The report keeps the key and writes FFmpeg's
    // no-timestamp value, which is INT64_MIN; the duration below follows the same rule.
    EXPECT_EQ(ours["start_time"].integer(),
              theirs.has("start_pts") ? theirs["start_pts"].integer() : INT64_MIN);
    EXPECT_EQ(ours["duration"].integer(), theirs.has("duration_ts") ? theirs["duration_ts"].integer() : INT64_MIN);
    EXPECT_EQ(ours["metadata"].string_map(),
              theirs.has("tags") ? theirs["tags"].string_map() : decltype(ours["metadata"].string_map()){});
    // The report has these keys for other types too, but ffprobe gives them for video, so there is
    // nothing to compare them with elsewhere.
    if (ours["type"].integer() == 0) {
      EXPECT_EQ(ours["width"].integer(), theirs["width"].integer());
      EXPECT_EQ(ours["height"].integer(), theirs["height"].integer());
      EXPECT_EQ(ours["pixel_format"].text, theirs["pix_fmt"].text);
      EXPECT_EQ(ours["level"].integer(), theirs["level"].integer());
      EXPECT_EQ(ratio(ours, "sar_num", "sar_den", ':'), theirs["sample_aspect_ratio"].text);
    }
    if (ours["type"].integer() == 1) {
      EXPECT_EQ(std::to_string(ours["sample_rate"].integer()), theirs["sample_rate"].text);
      EXPECT_EQ(ours["channels"].integer(), theirs["channels"].integer());
      EXPECT_EQ(ours["channel_layout"].text, theirs["channel_layout"].text);
    }
  }

  const JsonValue& chapters = report["chapters"];
  // Stands in when ffprobe gives no "chapters" key. It has to be a named object, because
  // `their_chapters` is a reference that is used until the end of the function.
  const JsonValue no_chapters;
  const JsonValue& their_chapters = expected.has("chapters") ? expected["chapters"] : no_chapters;
  ASSERT_EQ(chapters.items.size(), their_chapters.items.size());
  EXPECT_EQ(report["chapter_count"].integer(), static_cast<std::int64_t>(chapters.items.size()));
  for (std::size_t i = 0; i < chapters.items.size(); ++i) {
    const JsonValue& ours = chapters[i];
    const JsonValue& theirs = their_chapters[i];
    EXPECT_EQ(ours.keys(), (std::vector<std::string>{"id", "time_base_num", "time_base_den", "start", "end",
                                                     "metadata"}));
    EXPECT_EQ(ours["id"].integer(), theirs["id"].integer());
    EXPECT_EQ(ratio(ours, "time_base_num", "time_base_den"), theirs["time_base"].text);
    EXPECT_EQ(ours["start"].integer(), theirs["start"].integer());
    EXPECT_EQ(ours["end"].integer(), theirs["end"].integer());
    // There is no fallback for missing tags here, unlike for the streams, so a clip with chapters
    // has to give each of them a title.
    EXPECT_EQ(ours["metadata"].string_map(), theirs["tags"].string_map());
  }
}

class ContainerProbe : public ::testing::Test {
 protected:
  const ScratchFolder scratch_;
};

TEST_F(ContainerProbe, DescribesGeneratedFilesAsFfprobeDoes) {
  ClipOptions h264_aac;
  h264_aac.frames = 10;
  h264_aac.audio = {{AudioCodec::aac, 48000, 2, 96000, "eng", "Main \"mix\""}};
  // Quotes, a backslash, UTF-8 of two and three bytes and a control character: the report must
  // escape or carry each so that the parsed title equals ffprobe's. A hex escape in C++ runs on as
  // long as hex digits follow, so the spaces after the escapes also end them.
  h264_aac.title = "Caf\xC3\xA9 \"Noir\" \\ \xE2\x80\xA8 \x01";
  h264_aac.chapters = {{0, 200, "Opening \"titles\""}, {200, 400, "Fin \xC3\xA0 voir"}};

  ClipOptions video_only;
  video_only.frames = 10;

  ClipOptions transport = video_only;
  transport.b_frames = 2;
  transport.audio = {{AudioCodec::aac, 44100, 1, 96000, "", ""}};

  // Without video, stream 0 is audio. The two tracks differ in codec, rate and channels, so values
  // taken from the wrong stream would show.
  ClipOptions audio_first;
  audio_first.video = VideoCodec::none;
  audio_first.audio = {{AudioCodec::aac, 32000, 1, 96000, "", ""}, {AudioCodec::ac3, 48000, 2, 96000, "", ""}};
  audio_first.audio_only_ms = 300;

  struct Case {
    const char* name;
    ClipOptions options;
    std::int64_t streams;
    std::int64_t chapters;
  };
  // The stream and chapter counts are written out here, so they are checked even apart from what
  // ffprobe finds.
  for (const Case& test : std::vector<Case>{{"h264_aac.mkv", h264_aac, 2, 2},
                                            {"video_only.mp4", video_only, 1, 0},
                                            {"transport.ts", transport, 2, 0},
                                            {"audio_first.mkv", audio_first, 2, 0}}) {
    SCOPED_TRACE(test.name);
    const fs::path path = scratch_ / test.name;
    make_test_clip(path, test.options);
    const std::string text = probe_container(path);
    // The report has to stay on one line, whatever line separators or control characters the
    // titles hold.
    EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos);
    const JsonValue report = parse_json_or_throw(text);
    EXPECT_EQ(report.keys(), top_level_keys);
    EXPECT_EQ(report["schema"].text, "probe-v1");
    EXPECT_EQ(report["stream_count"].integer(), test.streams);
    EXPECT_EQ(report["chapter_count"].integer(), test.chapters);
    // The fingerprint is embedded unchanged, as an object.
    EXPECT_NE(text.find("\"source_identity\":" + veltrane::core::SourceIdentity::from_file(path).to_json() + ","),
              std::string::npos);
    expect_agrees_with_ffprobe(report, path);
  }
}

TEST_F(ContainerProbe, KeysCallersSearchForComeFirstInTheText) {
  const fs::path path = scratch_ / "clip.mov";
  ClipOptions options;
  options.frames = 5;
  options.frame_rate_num = 30000;
  options.frame_rate_den = 1001;
  // The braces in the title must not disturb a reader that cuts the text at a '}'. The audio track
  // is the second stream, so its title comes after the piece cut out below.
  options.audio = {{AudioCodec::pcm, 48000, 2, 0, "", "title with {braces}"}};
  make_test_clip(path, options);
  const std::string text = probe_container(path);

  // The first time base in the text is the first stream's.
  const JsonValue report = parse_json_or_throw(text);
  // If both streams had the same time base, the check below would pass whichever of them came
  // first.
  ASSERT_NE(report["streams"][0]["time_base_den"].integer(), report["streams"][1]["time_base_den"].integer());
  // The comma ends the number, so that 30000 is not taken for the beginning of 300000.
  const std::string first_time_base =
      "\"time_base_den\":" + std::to_string(report["streams"][0]["time_base_den"].integer()) + ",";
  EXPECT_EQ(text.substr(text.find("\"time_base_den\":"), first_time_base.size()), first_time_base);
  // Cut at the first '}' after the first video stream's type: the average rate is inside.
  const std::size_t video = text.find("\"type\":0");
  // The first '}' after the type closes the stream's metadata object, or an object before it if
  // one were added. The frame rates therefore have to stand ahead of any nested object in a
  // stream.
  const std::string piece = text.substr(video, text.find('}', video) - video);
  EXPECT_NE(piece.find("\"avg_frame_rate_num\":30000,\"avg_frame_rate_den\":1001"), std::string::npos);
  // One "index" key per stream, and a video stream recognised by its index and type.
  std::size_t count = 0;
  // The search includes the opening quote, so a key such as "stream_index" would not be counted.
  // Another "index" key anywhere in the report, a chapter's for instance, would break the count of
  // two.
  for (std::size_t at = text.find("\"index\":"); at != std::string::npos; at = text.find("\"index\":", at + 1)) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_NE(text.find("\"index\":0,\"type\":0,\"codec\":\"h264\""), std::string::npos);
}

TEST_F(ContainerProbe, ReportsHdrSideDataAndTheDolbyVisionRecordOfTheFile) {
  const fs::path source = scratch_ / "hevc.mkv";
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 3;
  make_test_clip(source, options);

  for (const char* name : {"dovi.mkv", "dovi.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path path = scratch_ / name;
    copy_with_stream_changes(source, path, [](AVStream& stream) {
      add_dolby_vision_record(stream, 8, 4, 1);
      // The new side data belongs to the stream, which frees it, so nothing is released here.
      // FFmpeg hands back raw bytes, hence the cast and the clearing before the fields are set.
      auto* mastering = reinterpret_cast<AVMasteringDisplayMetadata*>(av_stream_new_side_data(
          &stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)));
      *mastering = {};
      mastering->max_luminance = {1000, 1};
      mastering->min_luminance = {1, 10000};
      // The flag marks both luminance values as set; without it they would not count, and the same
      // holds for has_primaries and the colour points.
      mastering->has_luminance = 1;
      // The thirds are filler that makes the coordinates non-zero. The checks below ask whether
      // the record is present and not what it holds.
      for (auto& primary : mastering->display_primaries) primary[0] = primary[1] = {1, 3};
      mastering->white_point[0] = mastering->white_point[1] = {1, 3};
      mastering->has_primaries = 1;
      auto* light = reinterpret_cast<AVContentLightMetadata*>(
          av_stream_new_side_data(&stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)));
      *light = {};
      light->MaxCLL = 1000;
      light->MaxFALL = 400;
    });
    // A copy and not a reference, since the parsed report is a temporary that ends with this
    // statement.
    const JsonValue stream = parse_json_or_throw(probe_container(path))["streams"][0];
    const std::string side_data = run_ffprobe({"-show_entries", "stream_side_data=side_data_type,dv_profile,dv_level",
                                               "-of", "csv=p=0", path.string()});
    const bool ffprobe_mastering = side_data.find("Mastering display metadata") != std::string::npos;
    const bool ffprobe_light = side_data.find("Content light level metadata") != std::string::npos;
    EXPECT_NE(side_data.find("DOVI configuration record,8,4"), std::string::npos) << side_data;
    EXPECT_TRUE(stream["dovi_config_present"].boolean);
    EXPECT_EQ(stream["dovi_profile"].integer(), 8);
    EXPECT_EQ(stream["dovi_level"].integer(), 4);
    // Shows that the muxer kept both records. If it had dropped them, the two comparisons below
    // would hold with false on both sides and test nothing.
    EXPECT_TRUE(ffprobe_mastering && ffprobe_light) << side_data;
    EXPECT_EQ(stream["mastering_display_present"].boolean, ffprobe_mastering);
    EXPECT_EQ(stream["content_light_present"].boolean, ffprobe_light);
    EXPECT_FALSE(stream["hdr10_plus_present"].boolean);
  }
}

TEST_F(ContainerProbe, RecognisesTaggedPcmInAMatroskaFile) {
  const fs::path path = scratch_ / "pcm.mkv";
  make_tagged_pcm_clip(path);
  const JsonValue streams = parse_json_or_throw(probe_container(path))["streams"];
  struct Row {
    bool dolby_e;
    bool s302m;
    const char* transport;
  };
  const Row bridge_dolby_e{true, false, "lossless-matroska-bridge"};
  const Row bridge_s302m{false, true, "lossless-matroska-bridge"};
  const Row plain{false, false, ""};
  // In the track order of make_tagged_pcm_clip. Tracks 0 and 1 are recognised; "Dolby_E" fails on
  // its capitals, track 3 has no tag, track 4 is 16-bit despite a known tag, and track 5 has
  // another value. So the value must match exactly and the samples must be 24-bit.
  const std::vector<Row> expected = {bridge_dolby_e, bridge_s302m, plain, plain, plain, plain};
  ASSERT_EQ(streams.items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(streams[i]["dolby_e"].boolean, expected[i].dolby_e);
    EXPECT_EQ(streams[i]["s302m_carrier"].boolean, expected[i].s302m);
    EXPECT_EQ(streams[i]["bitstream_audio_transport"].text, expected[i].transport);
  }
}

TEST_F(ContainerProbe, ContainerWithoutStreams) {
  const fs::path path = scratch_ / "meta.txt";
  make_streamless_file(path);
  const std::string text = probe_container(path);
  // No streams is a valid result and not an error: the list is present but empty, and the chapter
  // is still reported.
  EXPECT_NE(text.find("\"stream_count\":0,\"chapter_count\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"streams\":[],\"chapters\":[{\"id\":"), std::string::npos) << text;
  expect_agrees_with_ffprobe(parse_json_or_throw(text), path);
}

TEST_F(ContainerProbe, PathsThatAreNotRegularFilesFailWithTheFingerprintError) {
  // These paths are refused with an exception, while a regular file that does not open as media
  // gives an error report as the return value. The pipe has no writer, so a probe that opened it
  // first would hang.
  const std::pair<fs::path, std::string> cases[] = {{scratch_ / "missing.mkv", " does not exist"},
                                                     {scratch_.path(), " is a folder, not a file"},
                                                     {make_fifo(scratch_, "pipe.ts"), " is not a regular file"}};
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path.string());
    try {
      probe_container(path);
      // Reached if the probe returned normally. The failure is recorded without an exception, so
      // the handler below does not swallow it.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "source is not a regular file: " + path.string() + cause);
    }
  }
}

TEST_F(ContainerProbe, FilesFfmpegCannotOpenGiveTheOpenError) {
  // A real clip that the playlist and the script name, so their refusal cannot come from a missing
  // target.
  const fs::path target = scratch_ / "other.mkv";
  ClipOptions options;
  options.frames = 3;
  make_test_clip(target, options);
  // Playlists and scripts that name another file are not followed.
  const std::string no_media = " does not open as media: Invalid data found when processing input";
  for (const auto& [name, content, cause] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"empty.mkv", "", no_media + " (the file is empty)"},
           {"noise.mkv", std::string(4096, '\x5a'), no_media},
           // A refused demuxer is FFmpeg's "Invalid argument".
           {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nother.mkv\n#EXT-X-ENDLIST\n",
            " does not open as media: Invalid argument"},
           {"list.ffconcat", "ffconcat version 1.0\nfile other.mkv\n", " does not open as media: Invalid argument"}}) {
    SCOPED_TRACE(name);
    const fs::path path = scratch_.write(name, content);
    // The whole text is compared, with the path inside "detail". The empty file gets the same
    // cause as the noise file plus a remark of its own.
    EXPECT_EQ(probe_container(path),
              "{\"error\":\"FFmpeg could not open input\",\"detail\":\"input " + path.string() + cause + "\"}");
  }
}

TEST(ProbeDeadline, APassedDeadlineAbandonsOpeningAndReading) {
  namespace media = veltrane::media;
  const ScratchFolder scratch;
  const fs::path path = scratch / "clip.ts";
  ClipOptions options;
  options.frames = 5;
  make_test_clip(path, options);

  media::probe::ProbeDeadline passed{std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  // The callback's answer to FFmpeg: 1 makes it give up a blocking operation, 0 lets it go on.
  EXPECT_EQ(media::probe::interrupt_expired(&passed), 1);
  EXPECT_FALSE(media::probe::open_probe_input(path, passed));

  // The control run: the same file opens and reads with time left, so the refusal above is due to
  // the deadline and not to the clip.
  media::probe::ProbeDeadline in_time = media::probe::probe_deadline_from_now();
  const auto read_in_time = media::probe::open_probe_input(path, in_time);
  ASSERT_TRUE(read_in_time);
  EXPECT_TRUE(media::probe::read_stream_info(*read_in_time, in_time));

  media::probe::ProbeDeadline deadline = media::probe::probe_deadline_from_now();
  EXPECT_EQ(media::probe::interrupt_expired(&deadline), 0);
  const auto input = media::probe::open_probe_input(path, deadline);
  ASSERT_TRUE(input);
  // As if the stream-information pass ran into the deadline: FFmpeg itself
  // still reports success here, since the transport stream's header already
  // gave some streams their parameters.
  deadline.expires = std::chrono::steady_clock::now();
  // The function therefore has to look at the deadline itself and cannot rely on FFmpeg's return
  // value.
  EXPECT_FALSE(media::probe::read_stream_info(*input, deadline));
}

}  // namespace
