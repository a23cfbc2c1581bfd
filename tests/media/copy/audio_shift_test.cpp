// The audio time shift of a Matroska working file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "media/copy/audio_shift.h"
#include "tests/media/copy/retimed_copy_support.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds the whole failure report, which the failure cases compare by equality, so key order and
// spacing matter here. The reason goes in unescaped and must hold no quotes or backslashes.
std::string failed(const char* reason) {
  return std::string("{\"schema\":\"audio-shift-v1\",\"status\":\"FAILED\",\"reason\":\"") + reason + "\"}";
}

// The earliest presentation time of a stream, in its (millisecond) time base.
std::int64_t first_pts(const fs::path& path, int stream) {
  // Scans every packet because with B-frames the first packet in file order need not have the
  // lowest pts. A stream without packets yields INT64_MAX, which no expected start equals.
  std::int64_t earliest = INT64_MAX;
  for (const test::ProbedPacket& packet : test::probe_packets(path, stream)) earliest = std::min(earliest, packet.pts);
  return earliest;
}

class AudioShift : public ::testing::Test {
 protected:
  // Points LOCALAPPDATA into this test's own scratch folder. The final 1 makes setenv replace a
  // value left by an earlier test in the same process.
  void SetUp() override {
    fs::create_directory(dir / "appdata");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  }

  // Video becomes stream 0 and the single audio track stream 1, the indices the tests probe. The
  // chapters meet at 500 ms, and the chapter test computes its expected times from that boundary.
  fs::path clip(const std::string& name, test::VideoCodec video, test::AudioCodec audio, int b_frames = 0) const {
    test::ClipOptions options;
    options.video = video;
    options.frames = 25;
    options.b_frames = b_frames;
    options.audio.resize(1);
    options.audio[0].codec = audio;
    options.chapters = {{0, 500, "one"}, {500, 1000, "two"}};
    const fs::path path = dir / name;
    test::make_test_clip(path, options);
    return path;
  }

  test::ScratchFolder dir;
  // Must stay declared after dir, since members are initialised in declaration order and this path
  // is built from it.
  fs::path output = dir / "shifted.mkv";
};

TEST_F(AudioShift, PlacesTheAudioAgainstTheVideoFromZero) {
  // PCM keeps video and audio both starting at 0.
  const fs::path source = clip("pcm.mkv", test::VideoCodec::h264, test::AudioCodec::pcm);
  const auto video_packets = test::probe_packets(source, 0);
  const auto audio_packets = test::probe_packets(source, 1);
  struct Case {
    std::int64_t offset_ms;
    std::int64_t video_start;
    std::int64_t audio_start;
  };
  // The earliest stream has to land on zero. With -500 the audio would start at -500, so both
  // streams move 500 later: video 500, audio 0. With 250 the video is already earliest at 0 and
  // nothing else moves. The cases share one output path, so the second and third run with the
  // previous result already there.
  for (const Case& c : {Case{-500, 500, 0}, Case{250, 0, 250}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.offset_ms);
    const std::string report = media::copy::shift_mkv_audio_timestamps(source.string(), output.string(), c.offset_ms);
    EXPECT_EQ(report, "{\"schema\":\"audio-shift-v1\",\"status\":\"PASSED\",\"offset_ms\":" +
                          std::to_string(c.offset_ms) + ",\"audio_streams\":1,\"packets\":" +
                          std::to_string(video_packets.size() + audio_packets.size()) +
                          ",\"payload_policy\":\"packet-copy\"}");
    EXPECT_EQ(first_pts(output, 0), c.video_start);
    EXPECT_EQ(first_pts(output, 1), c.audio_start);
    // Equal packet hashes in both streams show that only timestamps changed, as the packet-copy
    // policy in the report states.
    EXPECT_EQ(test::hashes_of(test::probe_packets(output, 0)), test::hashes_of(video_packets));
    EXPECT_EQ(test::hashes_of(test::probe_packets(output, 1)), test::hashes_of(audio_packets));
  }
}

TEST_F(AudioShift, OpusShiftedByNothingStaysWhereItWas) {
  const fs::path source = clip("opus.mkv", test::VideoCodec::h264, test::AudioCodec::opus);
  ASSERT_TRUE(contains(media::copy::shift_mkv_audio_timestamps(source.string(), output.string(), 0), "\"PASSED\""));
  // Compares the gap between the streams rather than absolute times, so a rebasing common to both
  // cancels out.
  EXPECT_EQ(first_pts(output, 1) - first_pts(output, 0), first_pts(source, 1) - first_pts(source, 0));
  EXPECT_NEAR(test::probe_first_frame_time(output, "a:0") - test::probe_first_frame_time(output, "v:0"),
              test::probe_first_frame_time(source, "a:0") - test::probe_first_frame_time(source, "v:0"), 0.001);
  // Packet times alone would not reveal a change in how many leading Opus samples the decoder
  // discards; the decoded audio would.
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:a"), test::decoded_frame_hashes(source, "0:a"));
}

TEST_F(AudioShift, ChaptersFollowTheRebasingAndStayAtZeroOrLater) {
  // The AAC priming puts the video after the audio's start, so a delayed
  // audio makes the video the earliest stream and moves everything earlier.
  const fs::path source = clip("aac.mkv", test::VideoCodec::h264, test::AudioCodec::aac);
  // The amount by which everything is moved earlier: the lower of the video start and the delayed
  // audio start. For example, with video at 21 and audio at 0 it is min(21, 250) = 21. The
  // assertion below insists on a positive value, because at 0 no chapter would move and the test
  // would prove nothing.
  const std::int64_t earliest_ms = std::min(first_pts(source, 0), first_pts(source, 1) + 250);
  ASSERT_GT(earliest_ms, 0);
  ASSERT_TRUE(contains(media::copy::shift_mkv_audio_timestamps(source.string(), output.string(), 250),
                       "\"status\":\"PASSED\""));
  const test::JsonValue probed = test::parse_json_or_throw(
      test::run_ffprobe({"-v", "error", "-show_chapters", "-of", "json", output.string()}));
  const auto& chapters = probed["chapters"].items;
  ASSERT_EQ(chapters.size(), 2U);
  // Chapter times are read in nanoseconds, while the offsets above are in milliseconds.
  const std::int64_t ns = 1000000;
  // The first chapter began at 0, so moving it earlier would make it negative; it is held at 0
  // while its end still moves. With a move of 21 ms the shared boundary becomes 479 ms, or
  // 479000000.
  EXPECT_EQ(chapters[0]["start"].integer(), 0);
  EXPECT_EQ(chapters[0]["end"].integer(), (500 - earliest_ms) * ns);
  EXPECT_EQ(chapters[1]["start"].integer(), (500 - earliest_ms) * ns);
  EXPECT_EQ(first_pts(output, 0), 0);
}

// Chapter text and timecode tracks have no Matroska form and are left out;
// the chapters stay chapters, the timed text arrives as its plain text and
// moves with the video, the sound by the offset.
TEST_F(AudioShift, Mp4ExtrasArriveAsMatroskaCanHoldThem) {
  const fs::path source = dir / "extras.mp4";
  test::make_test_clip(source, test::mp4_extras_options());
  const std::string report = media::copy::shift_mkv_audio_timestamps(source.string(), output.string(), 250);
  ASSERT_TRUE(contains(report, "\"status\":\"PASSED\"")) << report;
  std::vector<std::string> types;
  for (const auto& stream : test::probe_streams(output)) types.push_back(stream.codec_type + "/" + stream.codec_name);
  // The order matters as well as the set: the checks below address video, audio and subtitle as
  // streams 0, 1 and 2.
  EXPECT_EQ(types, (std::vector<std::string>{"video/h264", "audio/opus", "subtitle/subrip"}));
  EXPECT_EQ(test::probe_packet_hashes(output, 2),
            (std::vector<std::string>{test::md5_text("Hello there"), test::md5_text("Second line")}));
  const double video_start = test::probe_first_frame_time(output, "v:0");
  const auto cue_times = test::probe_packet_times(output, 2);
  ASSERT_EQ(cue_times.size(), 2u);
  // Cue times are measured from the video start, so rebasing does not affect them. The tolerance
  // is slightly over one millisecond, the step of the output's time base.
  EXPECT_NEAR(cue_times[0] - video_start, 0.1, 0.0011);
  EXPECT_NEAR(cue_times[1] - video_start, 0.5, 0.0011);
  // The source gap between sound and picture must grow by exactly the 250 ms offset, whatever gap
  // the source had.
  EXPECT_NEAR(test::probe_first_frame_time(output, "a:0") - video_start,
              test::probe_first_frame_time(source, "a:0") - test::probe_first_frame_time(source, "v:0") + 0.25, 0.0011);
  const auto chapters = test::probe_chapters(output);
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_NE(chapters[0].find(",One"), std::string::npos) << chapters[0];
  EXPECT_NE(chapters[1].find(",Two"), std::string::npos) << chapters[1];
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"), test::decoded_frame_hashes(source, "0:v"));
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:a"), test::decoded_frame_hashes(source, "0:a"));
  // The reported count covers only the three streams written, so packets of the tracks left out
  // must not be included.
  EXPECT_EQ(test::report_value(report, "packets"),
            static_cast<std::int64_t>(test::probe_packets(output, 0).size() + test::probe_packets(output, 1).size() +
                                      test::probe_packets(output, 2).size()));
}

TEST_F(AudioShift, HevcDecodeTimesComeFromTheClock) {
  const fs::path source = clip("hevc.mkv", test::VideoCodec::hevc, test::AudioCodec::pcm, 2);
  ASSERT_TRUE(contains(media::copy::shift_mkv_audio_timestamps(source.string(), output.string(), -500),
                       "\"status\":\"PASSED\""));
  const auto video = test::probe_packets(output, 0);
  ASSERT_FALSE(video.empty());
  // Two B-frames make presentation order differ from decode order, so dts cannot simply be copied
  // from pts. It must rise strictly from packet to packet and never pass the packet's own pts.
  for (std::size_t i = 1; i < video.size(); ++i) {
    EXPECT_GT(video[i].dts, video[i - 1].dts) << i;
    EXPECT_LE(video[i].dts, video[i].pts) << i;
  }
  EXPECT_EQ(first_pts(output, 0), 500);
  EXPECT_EQ(test::decoded_frame_hashes(source, "0:v"), test::decoded_frame_hashes(output, "0:v"));
}

TEST_F(AudioShift, FailuresLeaveTheOutputPathAlone) {
  test::ClipOptions audio_only;
  audio_only.video = test::VideoCodec::none;
  audio_only.audio.resize(1);
  audio_only.audio[0].codec = test::AudioCodec::pcm;
  const fs::path lone_audio = dir / "audio.mkv";
  test::make_test_clip(lone_audio, audio_only);
  test::ClipOptions video_only;
  video_only.frames = 5;
  const fs::path silent = dir / "silent.mkv";
  test::make_test_clip(silent, video_only);
  // Known content at the output path, so that any overwrite or truncation by a failing run shows
  // up.
  const fs::path existing = dir.write("existing.mkv", "keep");
  struct Case {
    fs::path source;
    fs::path output;
    std::int64_t offset_ms;
    std::string report;
  };
  // The first row's paths differ only in letter case and must still count as the same. The range
  // rows try both integer extremes, where careless arithmetic would overflow, and the first value
  // below the negative limit. They use the silent clip, so getting the range error shows the
  // offset is checked before the missing audio is reported.
  const Case cases[] = {
      {silent, dir / "SILENT.mkv", 0, failed("source and output paths must differ")},
      {silent, existing, INT64_MAX, failed("audio offset out of range")},
      {silent, existing, INT64_MIN, failed("audio offset out of range")},
      {silent, existing, -media::copy::kMaxAudioShiftMs - 1, failed("audio offset out of range")},
      {dir / "absent.mkv", existing, 0, failed("input open failed")},
      {silent, existing, 0, failed("audio timestamps unavailable")},
      // One stream is not enough for the check that follows the copy.
      {lone_audio, existing, 100, ""},
  };
  // Taken after all inputs exist, so comparing against it after each case also catches temporary
  // files left behind.
  const std::vector<std::string> before = dir.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset_ms);
    const std::string report =
        media::copy::shift_mkv_audio_timestamps(c.source.string(), c.output.string(), c.offset_ms);
    // An empty expected report marks the row that gets as far as validation. Only the start of its
    // report is compared, and the 100 in that text must match the row's offset.
    if (c.report.empty()) {
      EXPECT_TRUE(contains(report, "\"status\":\"FAILED VALIDATION\",\"offset_ms\":100,\"audio_streams\":1,"))
          << report;
    } else {
      EXPECT_EQ(report, c.report);
    }
    EXPECT_EQ(test::read_file(existing), "keep");
    EXPECT_EQ(dir.entries(), before);
  }
}

}  // namespace
