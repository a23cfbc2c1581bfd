/*
 * Writes small clips with make_test_clip and reads them back through ffprobe, so the generator's
 * promises on GOP layout, containers, timing and content are checked by a separate reader. A test
 * fills a ClipOptions, makes its clips in the fixture's scratch folder, then compares probed text,
 * counts or averages with literal values. The final test instead expects requests to be refused
 * with std::runtime_error. Expectations lean on the ClipOptions defaults, so changing a default
 * there can change results here.
 */
#include "tests/support/test_clips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

// Joins type and name as in "video:h264", in stream index order, so one comparison checks the
// codecs, their order and the number of streams.
std::vector<std::string> codecs_of(const fs::path& path) {
  std::vector<std::string> codecs;
  for (const StreamProbe& stream : probe_streams(path)) codecs.push_back(stream.codec_type + ":" + stream.codec_name);
  return codecs;
}

// GoogleTest builds a new fixture for each test, so file names need to be unique only within one
// test.
class TestClips : public ::testing::Test {
 protected:
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ reads
  // its path.
  const veltrane::test::ScratchFolder scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(TestClips, VideoCodecsKeepTheRequestedGopStructure) {
  struct Case {
    const char* name;
    VideoCodec codec;
    bool closed_gop;
    int b_frames;
    const char* codec_name;
    const char* display_types;
    const char* decode_keys;
  };
  // One character per picture, 36 in three GOPs of 12. A closed GOP ends in P because its last
  // picture may not reference the next I. In an open GOP two B pictures lean on that I, except at
  // the end of the clip, where no later reference exists.
  const std::string closed_b = "IBBPBBPBBPBPIBBPBBPBBPBPIBBPBBPBBPBP";
  const std::string open_b = "IBBPBBPBBPBBIBBPBBPBBPBBIBBPBBPBBPBP";
  const std::string no_b = "IPPPPPPPPPPPIPPPPPPPPPPPIPPPPPPPPPPP";
  // With closed GOPs no picture displayed before a key picture is sent after it, so the keys are
  // packets 0, 12 and 24, the same as their display positions.
  const std::string keys = "K___________K___________K___________";
  // Open GOP: the two leading B pictures of each later GOP follow their key picture.
  const std::string open_keys = "K_________K___________K_____________";
  // With open GOPs the key picture displayed at 12 travels as packet 10, and the one at 24 as
  // packet 22. The table borrows c_str() pointers, so the strings above must outlive it unchanged.
  const Case cases[] = {
      {"h264-closed", VideoCodec::h264, true, 2, "h264", closed_b.c_str(), keys.c_str()},
      {"h264-open", VideoCodec::h264, false, 2, "h264", open_b.c_str(), open_keys.c_str()},
      {"h264-ip", VideoCodec::h264, true, 0, "h264", no_b.c_str(), keys.c_str()},
      {"hevc-closed", VideoCodec::hevc, true, 2, "hevc", closed_b.c_str(), keys.c_str()},
      {"hevc-open", VideoCodec::hevc, false, 2, "hevc", open_b.c_str(), open_keys.c_str()},
      {"hevc10", VideoCodec::hevc_10bit, true, 0, "hevc", no_b.c_str(), keys.c_str()},
      {"mpeg2-closed", VideoCodec::mpeg2, true, 2, "mpeg2video", closed_b.c_str(), keys.c_str()},
      {"mpeg2-open", VideoCodec::mpeg2, false, 2, "mpeg2video", open_b.c_str(), open_keys.c_str()},
      {"av1", VideoCodec::av1, true, 0, "av1", no_b.c_str(), keys.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipOptions options;
    options.video = c.codec;
    options.frames = 36;
    options.gop = 12;
    options.closed_gop = c.closed_gop;
    options.b_frames = c.b_frames;
    const fs::path path = dir_ / (std::string(c.name) + ".mkv");
    ASSERT_NO_THROW(make_test_clip(path, options));
    const VideoFrameProbe probe = probe_video_frames(path);
    EXPECT_EQ(probe.codec_name, c.codec_name);
    EXPECT_EQ(probe.frame_types, c.display_types);
    EXPECT_EQ(probe.packet_key_flags, c.decode_keys);
  }
}

TEST_F(TestClips, HevcTenBitIsMain10) {
  ClipOptions options;
  options.video = VideoCodec::hevc_10bit;
  options.frames = 3;
  const fs::path path = dir_ / "main10.mkv";
  make_test_clip(path, options);
  // ffprobe prints fields in its own order, not the order asked for, which is why the pixel format
  // comes last.
  EXPECT_EQ(run_ffprobe({"-select_streams", "v:0", "-show_entries", "stream=profile,pix_fmt,width,height", "-of",
                         "csv=p=0", path.string()}),
            "Main 10,64,64,yuv420p10le\n");
}

TEST_F(TestClips, ContainersHoldVideoAndAudio) {
  for (const char* name : {"clip.mkv", "clip.mp4", "clip.mov", "clip.ts", "clip.m2ts"}) {
    SCOPED_TRACE(name);
    ClipOptions options;
    // 24 pictures at 25 fps last 0.96 s, or 46080 samples: exactly 45 AAC frames. The audio packet
    // check below is a lower bound, so the priming frame may come on top.
    options.frames = 24;
    options.b_frames = 2;
    options.audio = {AudioTrack{}};
    const fs::path path = dir_ / name;
    ASSERT_NO_THROW(make_test_clip(path, options));
    const auto streams = probe_streams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec_type + ":" + streams[0].codec_name, "video:h264");
    EXPECT_EQ(streams[1].codec_type + ":" + streams[1].codec_name, "audio:aac");
    EXPECT_EQ(streams[0].packets, 24);
    // 0.96 s at 48 kHz in frames of 1024 samples, plus the encoder's priming frame.
    EXPECT_GE(streams[1].packets, 45);
  }
  // Transport stream packets are 188 bytes and M2TS puts 4 more in front of each, so whole packets
  // leave no remainder.
  EXPECT_EQ(fs::file_size(dir_ / "clip.ts") % 188, 0u);
  EXPECT_EQ(fs::file_size(dir_ / "clip.m2ts") % 192, 0u);
}

TEST_F(TestClips, AudioCodecsAndTracks) {
  ClipOptions options;
  options.frames = 10;
  AudioTrack aac;
  aac.language = "eng";
  aac.title = "Main";
  AudioTrack ac3;
  ac3.codec = AudioCodec::ac3;
  ac3.bit_rate = 192000;
  ac3.language = "deu";
  AudioTrack pcm;
  // Rate and channel count differ from the other two tracks, so a setting carried over between
  // tracks would show in the probe.
  pcm.codec = AudioCodec::pcm;
  pcm.sample_rate = 44100;
  pcm.channels = 1;
  options.audio = {aac, ac3, pcm};
  const fs::path path = dir_ / "audio.mkv";
  make_test_clip(path, options);
  EXPECT_EQ(codecs_of(path), (std::vector<std::string>{"video:h264", "audio:aac", "audio:ac3", "audio:pcm_s16le"}));
  // The PCM track has no language, so its row ends after the channel count.
  EXPECT_EQ(run_ffprobe({"-show_entries", "stream=sample_rate,channels:stream_tags=language", "-select_streams", "a",
                         "-of", "csv=p=0", path.string()}),
            "48000,2,eng\n48000,2,deu\n44100,1\n");
}

TEST_F(TestClips, AudioOnlyClip) {
  ClipOptions options;
  options.video = VideoCodec::none;
  options.audio = {AudioTrack{}};
  options.audio[0].codec = AudioCodec::ac3;
  // 24000 / 1536 is 15.625, so rounding up to whole frames makes the track 16 * 1536 = 24576
  // samples, or 512 ms.
  options.audio_only_ms = 500;
  const fs::path path = dir_ / "audio-only.mkv";
  make_test_clip(path, options);
  const auto streams = probe_streams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec_name, "ac3");
  // 500 ms at 48 kHz is 24000 samples, sent as 16 full frames of 1536.
  EXPECT_EQ(streams[0].packets, 16);
}

TEST_F(TestClips, MatroskaSubtitlesChaptersAndCover) {
  ClipOptions options;
  options.frames = 25;
  options.audio = {AudioTrack{}};
  options.subtitles = {{100, 400, "first line"}, {600, 300, "second line"}};
  options.subtitle_language = "eng";
  options.chapters = {{0, 500, "Opening"}, {500, 1000, "Rest"}};
  options.cover_art = true;
  options.title = "Test clip";
  const fs::path path = dir_ / "extras.mkv";
  make_test_clip(path, options);
  // FFmpeg's Matroska demuxer shows the image attachment as an attached picture.
  const auto streams = probe_streams(path);
  EXPECT_EQ(codecs_of(path), (std::vector<std::string>{"video:h264", "audio:aac", "subtitle:subrip", "video:png"}));
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_TRUE(streams[3].attached_picture);
  EXPECT_EQ(streams[2].packets, 2);
  // The chapters keep the times asked for, while the cues checked next are shifted.
  EXPECT_EQ(run_ffprobe({"-show_entries", "chapter=start_time,end_time:chapter_tags=title", "-of", "csv=p=0",
                         path.string()}),
            "0.000000,0.500000,Opening\n0.500000,1.000000,Rest\n");
  // The AAC encoder's priming frame starts 1024 samples before zero; the
  // Matroska muxer shifts every stream so that it starts at 0, so the cues
  // (like the video) start 21 ms later than asked.
  EXPECT_EQ(run_ffprobe({"-select_streams", "s", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0",
                         path.string()}),
            "0.121000,0.400000\n0.621000,0.300000\n");
  // v:1 is the second video stream, the cover, although its index in the file is 3.
  EXPECT_EQ(run_ffprobe({"-select_streams", "v:1", "-show_entries", "stream_tags=filename,mimetype", "-of",
                         "csv=p=0", path.string()}),
            "cover.png,image/png\n");
  EXPECT_EQ(run_ffprobe({"-show_entries", "format_tags=title", "-of", "csv=p=0", path.string()}), "Test clip\n");
}

TEST_F(TestClips, Mp4ChaptersAndAttachedPicture) {
  ClipOptions options;
  options.frames = 25;
  options.chapters = {{0, 1000, "Only"}};
  options.cover_art = true;
  const fs::path path = dir_ / "cover.mp4";
  make_test_clip(path, options);
  // The MOV muxer writes the chapters as a text track too, which ffprobe lists as data.
  const auto streams = probe_streams(path);
  EXPECT_EQ(codecs_of(path), (std::vector<std::string>{"video:h264", "data:bin_data", "video:png"}));
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_TRUE(streams[2].attached_picture);
  EXPECT_EQ(run_ffprobe({"-show_entries", "chapter_tags=title", "-of", "csv=p=0", path.string()}), "Only\n");
}

TEST_F(TestClips, DecodedPicturesFollowTheLumaFormula) {
  ClipOptions options;
  options.frames = 5;
  const fs::path path = dir_ / "luma.mkv";
  make_test_clip(path, options);
  // Mean luma of each picture through FFmpeg's own filter, against the formula.
  const std::vector<double> averages = probe_luma_averages(path);
  ASSERT_EQ(averages.size(), 5u);
  for (int frame = 0; frame < 5; ++frame) {
    double sum = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) sum += test_clip_luma(frame, x, y);
    }
    // 4096 is 64 * 64 samples. The tolerance is needed because this clip is coded lossily, so
    // decoded samples may differ a little from the formula.
    EXPECT_NEAR(averages[static_cast<std::size_t>(frame)], sum / 4096.0, 1.5) << frame;
  }
}

// Each clip asks for one thing that is refused: subtitles or a cover in MPEG-TS, an unsupported
// extension, and B pictures in AV1, where the codec rather than Matroska sets the limit.
TEST_F(TestClips, RefusesWhatTheContainerCannotHold) {
  ClipOptions subtitles;
  subtitles.frames = 2;
  subtitles.subtitles = {{0, 100, "x"}};
  ClipOptions cover;
  cover.frames = 2;
  cover.cover_art = true;
  ClipOptions av1_b;
  av1_b.video = VideoCodec::av1;
  av1_b.b_frames = 2;
  EXPECT_THROW(make_test_clip(dir_ / "subtitles.ts", subtitles), std::runtime_error);
  EXPECT_THROW(make_test_clip(dir_ / "cover.ts", cover), std::runtime_error);
  EXPECT_THROW(make_test_clip(dir_ / "clip.avi", ClipOptions{}), std::runtime_error);
  EXPECT_THROW(make_test_clip(dir_ / "b.mkv", av1_b), std::runtime_error);
}

}  // namespace
