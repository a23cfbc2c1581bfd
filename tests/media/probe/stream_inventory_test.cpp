// Stream media types and the primary audio track of generated files.

#include "media/probe/stream_inventory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/media/probe/analysis_fixtures.h"
#include "tests/support/json_document.h"

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::media::probe::first_video_stream;
using veltrane::media::probe::FirstVideoStream;
using veltrane::media::probe::primary_audio_track;
using veltrane::media::probe::PrimaryAudioTrack;
using veltrane::media::probe::probe_stream_media_types;

namespace {

using Types = std::vector<std::int32_t>;

// GoogleTest builds a new fixture object for each test, so every test works with a ScratchFolder
// of its own and file names may repeat between tests.
class StreamInventory : public ::testing::Test {
 protected:
  const ScratchFolder scratch_;
};

// The first audio stream as ffprobe sees it: index, time base, rate, channels.
std::string ffprobe_first_audio(const fs::path& path) {
  // "a:0" picks the first audio stream, but the index printed is still its place in the whole
  // file. ffprobe writes the sample rate and time base as JSON strings and the index and channel
  // count as numbers, hence the mix of `text` and `integer()`.
  const JsonValue streams = parse_json_or_throw(
      run_ffprobe({"-select_streams", "a:0", "-show_entries", "stream=index,time_base,sample_rate,channels", "-of",
                   "json", path.string()}))["streams"];
  const JsonValue& audio = streams[0];
  return std::to_string(audio["index"].integer()) + " " + audio["time_base"].text + " " +
         audio["sample_rate"].text + " " + std::to_string(audio["channels"].integer());
}

// Produces the same layout as ffprobe_first_audio(), so that one string comparison covers all the
// fields; the two must change together. The first track of "transport.ts" reads "1 1/90000 44100
// 1", with MPEG-TS's 90 kHz clock as time base.
std::string describe(const PrimaryAudioTrack& track) {
  return std::to_string(track.stream_index) + " " + std::to_string(track.time_base_num) + "/" +
         std::to_string(track.time_base_den) + " " + std::to_string(track.sample_rate) + " " +
         std::to_string(track.channels);
}

// The expected types are FFmpeg's media type numbers: 0 for video, 1 for audio, 3 for subtitles.
// "video_audio.mkv" has two audio tracks that differ in codec, rate and channels, so reporting the
// second by mistake would not match ffprobe.
TEST_F(StreamInventory, TypesAndFirstAudioStreamOfGeneratedFiles) {
  ClipOptions video_audio;
  video_audio.frames = 5;
  video_audio.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}, {AudioCodec::ac3, 44100, 1, 96000, "", ""}};
  video_audio.subtitles = {{0, 100, "one"}};

  ClipOptions video_only;
  video_only.frames = 5;

  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {{AudioCodec::ac3, 32000, 1, 96000, "", ""}};
  audio_only.audio_only_ms = 200;

  // A copy, so adding audio here leaves `video_only` without any.
  ClipOptions transport = video_only;
  transport.audio = {{AudioCodec::aac, 44100, 1, 96000, "", ""}};

  struct Case {
    const char* name;
    ClipOptions options;
    Types types;
    bool has_audio;
  };
  for (const Case& test : std::vector<Case>{{"video_audio.mkv", video_audio, {0, 1, 1, 3}, true},
                                            {"video_only.mp4", video_only, {0}, false},
                                            {"audio_only.mkv", audio_only, {1}, true},
                                            {"transport.ts", transport, {0, 1}, true}}) {
    SCOPED_TRACE(test.name);
    const fs::path path = scratch_ / test.name;
    make_test_clip(path, test.options);
    EXPECT_EQ(probe_stream_media_types(path), test.types);
    const std::optional<PrimaryAudioTrack> track = primary_audio_track(path);
    // The presence check comes first and is fatal; the comparison below then runs just for files
    // that have audio, since ffprobe has no first audio stream to report for "video_only.mp4".
    ASSERT_EQ(track.has_value(), test.has_audio);
    if (track) {
      EXPECT_EQ(describe(*track), ffprobe_first_audio(path));
    }
  }
}

// The first video stream as ffprobe sees it: index, nominal rate, average rate.
std::string ffprobe_first_video(const fs::path& path) {
  // Both rates arrive from ffprobe as "num/den" text and are passed on as they are, without
  // reducing or rounding.
  const JsonValue streams = parse_json_or_throw(run_ffprobe(
      {"-select_streams", "v:0", "-show_entries", "stream=index,r_frame_rate,avg_frame_rate", "-of", "json",
       path.string()}))["streams"];
  const JsonValue& video = streams[0];
  return std::to_string(video["index"].integer()) + " " + video["r_frame_rate"].text + " " +
         video["avg_frame_rate"].text;
}

// The counterpart of ffprobe_first_video(), in the same order: index, nominal rate, average rate.
// A rate such as 30000/1001 is compared as a fraction, so no rounding can hide a difference.
std::string describe(const FirstVideoStream& video) {
  return std::to_string(video.index) + " " + std::to_string(video.frame_rate_num) + "/" +
         std::to_string(video.frame_rate_den) + " " + std::to_string(video.avg_frame_rate_num) + "/" +
         std::to_string(video.avg_frame_rate_den);
}

// The first half compares the answer with ffprobe for a fractional rate and for a file whose video
// is not stream 0. The second half expects no answer for audio alone, no streams, a missing file
// and a FIFO.
TEST_F(StreamInventory, FirstVideoStreamAndItsRates) {
  ClipOptions ntsc;
  ntsc.frames = 5;
  ntsc.frame_rate_num = 30000;
  ntsc.frame_rate_den = 1001;
  ntsc.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
  ChannelChangeClip audio_first;
  audio_first.audio_first = true;
  const fs::path ntsc_path = scratch_ / "ntsc.mkv";
  make_test_clip(ntsc_path, ntsc);
  const fs::path audio_first_path = scratch_ / "audio-first.ts";
  make_channel_change_clip(audio_first_path, audio_first);
  for (const fs::path& path : {ntsc_path, audio_first_path}) {
    SCOPED_TRACE(path.string());
    const std::optional<FirstVideoStream> video = first_video_stream(path);
    ASSERT_TRUE(video);
    EXPECT_EQ(describe(*video), ffprobe_first_video(path));
  }
  // Agreement with ffprobe would also hold if the clip had its video first, so the index is pinned
  // here to prove that the audio really precedes it.
  EXPECT_EQ(first_video_stream(audio_first_path)->index, 1u);

  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {{AudioCodec::ac3, 32000, 1, 96000, "", ""}};
  audio_only.audio_only_ms = 200;
  const fs::path audio_path = scratch_ / "audio_only.mkv";
  make_test_clip(audio_path, audio_only);
  const fs::path streamless = scratch_ / "meta.txt";
  make_streamless_file(streamless);
  for (const fs::path& path : {audio_path, streamless, scratch_ / "missing.mkv", make_fifo(scratch_, "pipe.mkv")}) {
    EXPECT_FALSE(first_video_stream(path)) << path;
  }
}

TEST_F(StreamInventory, ContainerWithoutStreamsHasAnEmptyTypeListAndNoAudio) {
  const fs::path path = scratch_ / "meta.txt";
  make_streamless_file(path);
  // An empty list means that the file opened and has no streams; an empty optional would fail this
  // comparison. The next test expects that other result for files that give no answer.
  EXPECT_EQ(probe_stream_media_types(path), Types{});
  EXPECT_FALSE(primary_audio_track(path));
}

// Five inputs cover the ways to get no answer: 2048 equal bytes under an .mkv name, a missing
// path, the scratch folder itself, a FIFO and an endless device.
TEST_F(StreamInventory, NoAnswerForWhatDoesNotOpenOrIsNotARegularFile) {
  // A FIFO or device would block FFmpeg's open or read for ever; neither
  // query may hand one to it.
  for (const fs::path& path : {scratch_.write("noise.mkv", std::string(2048, '\x33')), scratch_ / "missing.mkv",
                               scratch_.path(), make_fifo(scratch_, "pipe.mkv"), fs::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    // True just for an empty optional; an empty list of types would fail here.
    EXPECT_FALSE(probe_stream_media_types(path));
    EXPECT_FALSE(primary_audio_track(path));
  }
}

}  // namespace
