/*
 * Runs the two writers of Matroska fixture files on small generated clips and holds them to their
 * exact JSON reports and to what ffprobe reads back from the output. A test builds its input in a
 * scratch folder, calls a writer, compares the returned text and then looks at the file on disk.
 * Source packet counts are probed from the input, while titles, times and sizes are fixed
 * literals, so a change to a writer's layout has to be matched here. Refusals and failures are
 * checked from both sides: the error text, and what is left at the output path.
 */
#include "cli/mkv_fixtures.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::cli::make_mkv_dvd_subtitle_fixture;
using veltrane::cli::make_mkv_multitrack_fixture;

using Writer = std::string (*)(const std::string&, const std::string&);

// A final newline adds no empty entry, but a blank line inside the text does: "a\n\nb\n" gives
// "a", "" and "b". The number of entries can therefore be compared with packet counts directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline, end is npos and end - start is a huge count, which substr
    // cuts to the characters that remain.
    lines.push_back(text.substr(start, end - start));
    // The npos case needs its own branch: npos + 1 wraps to 0 and would start the split again from
    // the beginning, for ever.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class MkvFixtures : public ::testing::Test {
 protected:
  // 25 pictures of H.264 with `audio_tracks` PCM tracks (PCM has no encoder
  // priming, so every stream starts at 0).
  fs::path clip(const std::string& name, int audio_tracks) {
    ClipOptions options;
    options.frames = 25;
    AudioTrack pcm;
    pcm.codec = AudioCodec::pcm;
    // With zero tracks the list stays empty, which is how NeedVideoAndAudio gets a clip with video
    // alone.
    options.audio.assign(static_cast<std::size_t>(audio_tracks), pcm);
    const fs::path path = dir_ / name;
    make_test_clip(path, options);
    return path;
  }
  fs::path source() { return clip("source.mkv", 1); }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ is read
  // from scratch_.path().
  const veltrane::test::ScratchFolder scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(MkvFixtures, RefuseTheInputAsOutput) {
  const fs::path input = source();
  const auto before = fs::file_size(input);
  for (Writer writer : {&make_mkv_multitrack_fixture, &make_mkv_dvd_subtitle_fixture}) {
    // The "." component and the capitals both differ from the input's name, so comparing the two
    // paths as plain text would miss the match.
    const fs::path same = dir_ / "." / "SOURCE.mkv";  // written differently, one file
    EXPECT_EQ(writer(input.string(), same.string()), R"({"error":"source and output paths must differ"})");
    // A writer that opened its output before comparing the paths would truncate the input, and the
    // size would drop.
    EXPECT_EQ(fs::file_size(input), before);
  }
}

TEST_F(MkvFixtures, NeedVideoAndAudio) {
  struct Case {
    Writer writer;
    const char* report;
  };
  const Case cases[] = {
      {&make_mkv_multitrack_fixture, R"({"error":"fixture requires audio and Matroska output"})"},
      {&make_mkv_dvd_subtitle_fixture, R"({"error":"DVD subtitle fixture requires video and audio"})"},
  };
  const fs::path video_only = clip("video-only.mkv", 0);
  for (const Case& c : cases) {
    const fs::path out = dir_ / "refused.mkv";
    EXPECT_EQ(c.writer(video_only.string(), out.string()), c.report);
    // Both rounds use one output name, so this also shows that the second writer starts with no
    // file left by the first.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(MkvFixtures, UnreadableInputLeavesAnUntouchedOutputAlone) {
  const fs::path out = dir_ / "existing.mkv";
  // The temporary stream closes at the end of this statement, so the four bytes are on disk before
  // a writer runs.
  std::ofstream(out) << "keep";
  EXPECT_EQ(make_mkv_multitrack_fixture((dir_ / "missing.mkv").string(), out.string()),
            R"({"error":"fixture input open failed"})");
  EXPECT_EQ(make_mkv_dvd_subtitle_fixture((dir_ / "missing.mkv").string(), out.string()),
            R"({"error":"DVD subtitle fixture setup failed"})");
  // Four is the length of "keep": a writer that created or truncated its output before opening the
  // input would change it.
  EXPECT_EQ(fs::file_size(out), 4u);
  fs::remove(out);
}

TEST_F(MkvFixtures, MultitrackLayout) {
  const fs::path input = source();
  const fs::path out = dir_ / "multitrack.bin";  // Matroska whatever the extension
  const auto source_streams = probe_streams(input);
  // Stream 0 is the video and stream 1 the PCM audio. The report counts packets read from the
  // source, so the commentary copies and the late checkpoint packets are not part of this sum.
  const int source_packets = source_streams[0].packets + source_streams[1].packets;
  const int audio_packets = source_streams[1].packets;
  EXPECT_EQ(make_mkv_multitrack_fixture(input.string(), out.string()),
            R"({"schema":"m11-fixture-v1","streams":5,"source_packets":)" + std::to_string(source_packets) +
                R"(,"commentary_packets":)" + std::to_string(audio_packets) +
                R"(,"subtitle_events":2,"chapters":1,"attachments":1,"drift_checkpoints":3})");

  EXPECT_EQ(run_ffprobe({"-show_entries", "format=format_name:format_tags=title", "-of", "csv=p=0", out.string()}),
            "\"matroska,webm\",Veltranium M11 multitrack fixture\n");
  EXPECT_EQ(run_ffprobe({"-show_entries", "stream=codec_type,codec_name:stream_tags=title,language", "-of",
                         "csv=p=0", out.string()}),
            "h264,video\n"
            "pcm_s16le,audio,eng,Main Audio\n"
            "pcm_s16le,audio,jpn,Commentary\n"
            "subrip,subtitle,eng,English Subtitles\n"
            "ttf,attachment\n");
  EXPECT_EQ(run_ffprobe({"-select_streams", "t", "-show_entries", "stream=extradata_size:stream_tags=filename,mimetype",
                         "-of", "csv=p=0", out.string()}),
            "4,fixture-font.ttf,application/x-truetype-font\n");
  EXPECT_EQ(run_ffprobe({"-show_entries", "chapter=start_time,end_time:chapter_tags=title", "-of", "csv=p=0",
                         out.string()}),
            "0.000000,0.220000,Fixture chapter\n");
  // The events run from 0.020 to 0.160 s and from 0.170 to 0.205 s: they do not overlap, and both
  // end before the chapter does at 0.220 s.
  EXPECT_EQ(run_ffprobe({"-select_streams", "s", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0",
                         out.string()}),
            "0.020000,0.140000\n0.170000,0.035000\n");

  // Video: five irregular packets, the regular rest, two late checkpoint copies.
  const auto video = lines_of(run_ffprobe(
      {"-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "csv=p=0", out.string()}));
  // The 25 source pictures plus two copies. This has to stop the test on a mismatch, because
  // entries up to index 26 are read below.
  ASSERT_EQ(video.size(), 27u);
  // The fifth entry is the last irregular time and the sixth the first regular one, 5 x 40 ms, so
  // two equal times of 0.200 are expected here.
  EXPECT_EQ(std::vector<std::string>(video.begin(), video.begin() + 6),
            (std::vector<std::string>{"0.000000", "0.033000", "0.080000", "0.123000", "0.200000", "0.200000"}));
  EXPECT_EQ(video[25], "600.000000");
  EXPECT_EQ(video[26], "1200.000000");

  // Every audio packet twice, the commentary copy 7 ms later.
  const auto main_audio = lines_of(run_ffprobe(
      {"-select_streams", "1", "-show_entries", "packet=pts", "-of", "csv=p=0", out.string()}));
  const auto commentary = lines_of(run_ffprobe(
      {"-select_streams", "2", "-show_entries", "packet=pts", "-of", "csv=p=0", out.string()}));
  // The two extra packets are the late checkpoints, which the audio tracks get as the video does.
  ASSERT_EQ(main_audio.size(), static_cast<std::size_t>(audio_packets + 2));
  ASSERT_EQ(commentary.size(), main_audio.size());
  for (std::size_t i = 0; i < main_audio.size(); ++i) {
    // These pts count milliseconds, as the last one, 1200000, lines up with the video's 1200 s.
    // The shift holds for the checkpoints too: 1200000 pairs with 1200007.
    EXPECT_EQ(std::stoll(commentary[i]), std::stoll(main_audio[i]) + 7) << i;
  }
  EXPECT_EQ(main_audio.back(), "1200000");
}

// A source with B pictures: the irregular times follow the order the first
// pictures are shown in, and decode times never fall, so the muxer takes every
// packet and the pictures come out in order at the irregular times.
TEST_F(MkvFixtures, MultitrackOfASourceWithBPictures) {
  ClipOptions options;
  options.frames = 25;
  options.gop = 12;
  options.b_frames = 2;
  AudioTrack pcm;
  pcm.codec = AudioCodec::pcm;
  options.audio = {pcm};
  const fs::path input = dir_ / "b-pictures.mkv";
  make_test_clip(input, options);
  const fs::path out = dir_ / "b-multitrack.mkv";
  const std::string report = make_mkv_multitrack_fixture(input.string(), out.string());
  EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;

  // Counting decoded frames rather than packets shows that the checkpoint copies can be decoded as
  // well.
  EXPECT_EQ(probe_decoded_frame_count(out), 27);  // the 25 pictures and two checkpoint copies
  // The first picture's side data adds fields and a line of its own.
  std::vector<std::string> shown;
  for (const std::string& line : lines_of(run_ffprobe(
           {"-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0", out.string()}))) {
    // Cuts each line at its first comma, so a frame with extra fields still yields its time, and
    // skips blank lines that would shift the entries.
    if (!line.empty()) shown.push_back(line.substr(0, line.find(',')));
  }
  ASSERT_GE(shown.size(), 6u);
  // The fifth time is 0.160 here, not the 0.200 that the source without B pictures gives in
  // MultitrackLayout.
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 6),
            (std::vector<std::string>{"0.000000", "0.033000", "0.080000", "0.123000", "0.160000", "0.200000"}));
}

TEST_F(MkvFixtures, MultitrackTakesOnlyTheFirstAudioAsMain) {
  const fs::path out = dir_ / "two-audio-out.mkv";
  const std::string report = make_mkv_multitrack_fixture(clip("two-audio.mkv", 2).string(), out.string());
  // Still five streams, as with one audio track: the source's second track is not carried over,
  // and the commentary is the other audio stream.
  EXPECT_NE(report.find(R"("streams":5,)"), std::string::npos) << report;
  EXPECT_EQ(run_ffprobe({"-select_streams", "a", "-show_entries", "stream_tags=title", "-of", "csv=p=0",
                         out.string()}),
            "Main Audio\n\nCommentary\n");
}

TEST_F(MkvFixtures, DvdSubtitleTrack) {
  const fs::path input = source();
  const fs::path out = dir_ / "dvd.mkv";
  const auto source_streams = probe_streams(input);
  const int source_packets = source_streams[0].packets + source_streams[1].packets;
  EXPECT_EQ(make_mkv_dvd_subtitle_fixture(input.string(), out.string()),
            R"({"schema":"dvd-subtitle-fixture-v1","status":"PASSED","streams":3,"source_packets":)" +
                std::to_string(source_packets) + R"(,"subtitle_events":1})");
  EXPECT_EQ(run_ffprobe({"-select_streams", "s", "-show_entries",
                         "stream=codec_name,width,height:stream_tags=title,language", "-of", "csv=p=0",
                         out.string()}),
            "dvd_subtitle,720,480,eng,DVD VobSub\n");
  EXPECT_EQ(run_ffprobe({"-select_streams", "s", "-show_entries", "packet=pts_time,duration_time,size", "-of",
                         "csv=p=0", out.string()}),
            "0.020000,0.120000,12\n");
  const auto streams = probe_streams(out);
  ASSERT_EQ(streams.size(), 3u);
  // Compared stream by stream, since an equal total could hide a packet lost in one stream and
  // gained in the other.
  EXPECT_EQ(streams[0].packets, source_streams[0].packets);
  EXPECT_EQ(streams[1].packets, source_streams[1].packets);
}

// Runs in a death-test child: a file-size limit makes the output's writes fail.
void write_under_size_limit(Writer writer, const fs::path& input, const fs::path& out) {
  // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit fails with an
  // error instead, and the writer gets the chance to report it and clean up.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
  const std::string report = writer(input.string(), out.string());
  // The exit code is what the parent sees, so both conditions are folded into it: 0 needs an error
  // in the report and no file at the output path.
  std::exit(report.find("\"error\"") != std::string::npos && !fs::exists(out) ? 0 : 1);
}

TEST_F(MkvFixtures, FailedMuxRemovesTheOutput) {
  // Made before the limit exists; built inside the child, the clip itself would be held to 4096
  // bytes.
  const fs::path input = source();
  for (Writer writer : {&make_mkv_multitrack_fixture, &make_mkv_dvd_subtitle_fixture}) {
    const fs::path out = dir_ / "limited.mkv";
    // The statement runs in a child process, so the ignored signal and the size limit reach
    // neither this process nor the next round.
    EXPECT_EXIT(write_under_size_limit(writer, input, out), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
