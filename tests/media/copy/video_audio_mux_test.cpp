// The video-and-audio mux of a clip's video with an audio window, and its audit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "media/copy/audio_window_copy.h"
#include "media/copy/video_audio_mux.h"
#include "tests/media/copy/retimed_copy_support.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

// A copy of the audio window whose packets all sit `ticks` later.
fs::path late_audio(const fs::path& audio, std::int64_t ticks) {
  // The shift is part of the name, so copies with different shifts can stand side by side.
  const fs::path late = audio.parent_path() / ("late" + std::to_string(ticks) + ".mkv");
  test::MediaCopyChanges changes;
  // Both times move by the same amount, which keeps their distance and the decode order; the
  // payload is not touched.
  changes.timing = [ticks](int, std::size_t, AVPacket& packet) {
    packet.pts += ticks;
    packet.dts += ticks;
  };
  test::copy_media_file(audio, late, changes);
  return late;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives each test a scratch folder with fixed paths for the clip, its audio window and the mux
// result. A test calls make_inputs first to create the first two; the output exists only once a
// test has muxed.
class VideoAudioMux : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps whatever is stored under LOCALAPPDATA inside the scratch folder. The variable stays
    // set for the rest of the process, and the next test's SetUp points it at its own folder.
    fs::create_directory(dir / "appdata");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  }

  // A 3 s clip with B-frames and one audio track, and its audio window [1000, 2000).
  void make_inputs(test::VideoCodec video, test::AudioCodec audio_codec) {
    test::ClipOptions options;
    options.video = video;
    options.frames = 75;
    options.b_frames = 2;
    options.audio.resize(1);
    options.audio[0].codec = audio_codec;
    test::make_test_clip(clip, options);
    const std::string window = media::copy::copy_mkv_audio_window(clip.string(), audio.string(), 1000, 2000);
    // A failed ASSERT in a helper returns from the helper only, so the calling test still runs on
    // and may report further failures.
    ASSERT_FALSE(contains(window, "\"error\"")) << window;
  }

  // Declared first because the three paths below are built from it, in declaration order.
  test::ScratchFolder dir;
  fs::path clip = dir / "clip.mkv";
  fs::path audio = dir / "audio.mkv";
  fs::path output = dir / "muxed.mkv";
};

// Covers the plain case: mux, compare every payload with its input, then audit the result. The
// audit is run again with a shifted audio file, which passes, and with a different window, which
// must not.
TEST_F(VideoAudioMux, H264VideoAndAnAacWindowByteForByte) {
  make_inputs(test::VideoCodec::h264, test::AudioCodec::aac);
  const auto video_packets = test::probe_packets(clip, 0);
  const auto audio_packets = test::probe_packets(audio, 0);
  const std::string report = media::copy::mux_mkv_video_audio(clip.string(), audio.string(), output.string());
  ASSERT_FALSE(contains(report, "\"error\"")) << report;
  EXPECT_EQ(test::report_value(report, "video_packets"), static_cast<std::int64_t>(video_packets.size()));
  EXPECT_EQ(test::report_value(report, "audio_packets"), static_cast<std::int64_t>(audio_packets.size()));
  EXPECT_EQ(test::hashes_of(test::probe_packets(output, 0)), test::hashes_of(video_packets));
  const auto muxed_audio = test::probe_packets(output, 1);
  EXPECT_EQ(test::hashes_of(muxed_audio), test::hashes_of(audio_packets));
  // Stops here on unequal counts, because the loop below indexes both lists.
  ASSERT_EQ(muxed_audio.size(), audio_packets.size());
  // The audio keeps its presentation times; the mux does not move the window to a new start.
  for (std::size_t i = 0; i < muxed_audio.size(); ++i) EXPECT_EQ(muxed_audio[i].pts, audio_packets[i].pts) << i;

  const std::string audit = media::copy::validate_mkv_video_audio(clip.string(), audio.string(), output.string());
  EXPECT_TRUE(contains(audit, "\"status\":\"PASSED\"")) << audit;
  EXPECT_TRUE(contains(audit, "\"audio_presentation_mismatches\":0}")) << audit;
  // Without HEVC the audio times are checked for sign and order only.
  const std::string moved =
      media::copy::validate_mkv_video_audio(clip.string(), late_audio(audio, 2).string(), output.string());
  // The same shift of two ticks fails the audit in the HEVC test.
  EXPECT_TRUE(contains(moved, "\"status\":\"PASSED\"")) << moved;
  // Against another audio window the payloads differ.
  const fs::path other = dir / "other.mkv";
  // Starts at 500 instead of 1000, so its packets do not line up with those in the muxed file.
  ASSERT_FALSE(contains(media::copy::copy_mkv_audio_window(clip.string(), other.string(), 500, 2000), "\"error\""));
  const std::string mismatch = media::copy::validate_mkv_video_audio(clip.string(), other.string(), output.string());
  EXPECT_TRUE(contains(mismatch, "\"status\":\"FAILED VALIDATION\"")) << mismatch;
  // Only a lower bound, since the exact count depends on how the packets of the two windows fall
  // against each other.
  EXPECT_GE(test::report_value(mismatch, "payload_mismatches"), 1);
}

// MPEG-2 with B pictures in Matroska reads back decoding its first picture
// before 0; the mux keeps those times and the audit accepts them in order.
TEST_F(VideoAudioMux, Mpeg2VideoThatDecodesBeforeZero) {
  make_inputs(test::VideoCodec::mpeg2, test::AudioCodec::pcm);
  const auto video_packets = test::probe_packets(clip, 0);
  // Makes sure the clip really has the property under test; with a first decode time of 0 or later
  // the rest would pass without showing anything.
  ASSERT_LT(video_packets.front().dts, 0);
  const std::string report = media::copy::mux_mkv_video_audio(clip.string(), audio.string(), output.string());
  ASSERT_FALSE(contains(report, "\"error\"")) << report;
  EXPECT_EQ(test::hashes_of(test::probe_packets(output, 0)), test::hashes_of(video_packets));
  // Equal payloads alone would not show that the pictures still decode the same from the new file,
  // so the decoded frames are compared as well.
  EXPECT_EQ(test::decoded_frame_hashes(clip, "0:v"), test::decoded_frame_hashes(output, "0:v"));
  const std::string audit = media::copy::validate_mkv_video_audio(clip.string(), audio.string(), output.string());
  EXPECT_TRUE(contains(audit, "\"status\":\"PASSED\"")) << audit;
}

// With HEVC the checks on the video are about decoded pictures and the order of times, not about
// equal packet bytes. The audit is also stricter than for H.264: it compares the audio times with
// those of the audio file it is given.
TEST_F(VideoAudioMux, HevcVideoGetsClockDecodeTimesAndAuditedAudioTimes) {
  make_inputs(test::VideoCodec::hevc, test::AudioCodec::pcm);
  const std::string report = media::copy::mux_mkv_video_audio(clip.string(), audio.string(), output.string());
  ASSERT_FALSE(contains(report, "\"error\"")) << report;
  const std::string audit = media::copy::validate_mkv_video_audio(clip.string(), audio.string(), output.string());
  EXPECT_TRUE(contains(audit, "\"status\":\"PASSED\"")) << audit;
  EXPECT_EQ(test::decoded_frame_hashes(clip, "0:v"), test::decoded_frame_hashes(output, "0:v"));
  // Decode times rise strictly and never pass the presentation time.
  const auto video = test::probe_packets(output, 0);
  // Starts at the second packet, as each one is compared with the packet before it.
  for (std::size_t i = 1; i < video.size(); ++i) {
    EXPECT_GT(video[i].dts, video[i - 1].dts) << i;
    EXPECT_LE(video[i].dts, video[i].pts) << i;
  }
  EXPECT_EQ(test::hashes_of(test::probe_packets(output, 1)), test::hashes_of(test::probe_packets(audio, 0)));
  // The audio times are held against the audio file's, one tick of slack.
  const auto audio_count = static_cast<std::int64_t>(test::probe_packets(audio, 0).size());
  // The muxed file stays as it is; only the audio file it is compared with moves, so each output
  // packet is one tick early against it.
  const std::string one_tick =
      media::copy::validate_mkv_video_audio(clip.string(), late_audio(audio, 1).string(), output.string());
  EXPECT_TRUE(contains(one_tick, "\"status\":\"PASSED\"")) << one_tick;
  const std::string two_ticks =
      media::copy::validate_mkv_video_audio(clip.string(), late_audio(audio, 2).string(), output.string());
  EXPECT_TRUE(contains(two_ticks, "\"status\":\"FAILED VALIDATION\"")) << two_ticks;
  // Each packet is two ticks off, so the mismatch count equals the packet count. The payload count
  // stays 0 because the shifted copy holds the same bytes.
  EXPECT_EQ(test::report_value(two_ticks, "audio_presentation_mismatches"), audio_count);
  EXPECT_EQ(test::report_value(two_ticks, "payload_mismatches"), 0);
}

// Drives the timing rule directly with hand-written packets, without files, so each row isolates
// one reason to count a violation or a mismatch.
TEST(MuxAudioTimingRule, OneTickSlackAndNegativeStarts) {
  using Times = std::pair<std::int64_t, std::int64_t>;
  // The same marker that probe_packets uses for a time that is not there.
  constexpr std::int64_t kNone = INT64_MIN;
  struct Packet {
    std::int64_t pts;
    std::int64_t dts;
    // Presentation and decode time of the matching packet in the audio file; nullopt when there is
    // none.
    std::optional<Times> expected;
  };
  struct Case {
    const char* name;
    // True applies the comparison with the expected times; false leaves sign and order, though
    // expected times still decide whether a negative start is accepted.
    bool compare_times;
    std::vector<Packet> packets;
    // Counts packets that break any part of the rule. A packet whose times do not match counts
    // here and as a mismatch, while a wrong sign or order counts here alone.
    std::uint64_t violations;
    std::uint64_t mismatches;
  };
  // With comparison on, 10 against 11 and 9 passes, but 10 against 12 adds one to both counts. A
  // missing partner or an unset time does the same, even if both sides are unset. A negative start
  // passes when the audio file has the same one: -21 against -21 is fine, -26 against -21 is a
  // violation. After a packet at 0, a negative time is a violation even if it matches. Decode
  // times may repeat but not fall: 10, 9, 9 gives one violation, because each is held against the
  // one just before, not the highest so far.
  const Case cases[] = {
      {"within one tick", true, {{10, 10, Times{11, 9}}, {21, 21, Times{20, 20}}}, 0, 0},
      {"two ticks away", true, {{10, 10, Times{12, 10}}, {20, 20, Times{20, 20}}}, 1, 1},
      {"no expected packet", true, {{10, 10, std::nullopt}}, 1, 1},
      {"unset time", true, {{kNone, 10, Times{kNone, 10}}}, 1, 1},
      {"negative start that matches", true, {{-20, -20, Times{-20, -20}}, {0, 0, Times{0, 0}}}, 0, 0},
      {"negative after zero", true, {{0, 0, Times{0, 0}}, {-20, 5, Times{-20, 5}}}, 1, 0},
      {"equal decode times", true, {{5, 5, Times{5, 5}}, {5, 5, Times{5, 5}}}, 0, 0},
      {"sign and order only", false, {{0, 0, Times{50, 50}}, {10, 10, std::nullopt}}, 0, 0},
      {"negative", false, {{-1, 0, std::nullopt}}, 1, 0},
      {"priming kept from the audio file", false, {{-21, -21, Times{-21, -21}}, {0, 0, Times{0, 0}}}, 0, 0},
      {"priming moved", false, {{-26, -26, Times{-21, -21}}, {0, 0, Times{0, 0}}}, 1, 0},
      {"negative after zero, as the file has it", false, {{0, 0, Times{0, 0}}, {-20, 5, Times{-20, 5}}}, 1, 0},
      {"decode time falls", false, {{10, 10, std::nullopt}, {11, 9, std::nullopt}, {12, 9, std::nullopt}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, since add carries state from one packet to the next.
    media::copy::MuxAudioTiming timing;
    timing.compare_times = c.compare_times;
    for (const Packet& p : c.packets) timing.add(p.pts, p.dts, p.expected);
    EXPECT_EQ(timing.violations, c.violations);
    EXPECT_EQ(timing.presentation_mismatches, c.mismatches);
  }
}

// Each refused or failed mux must return exactly its error object and leave the folder listing and
// the existing files unchanged. The last two checks cover the audit's own errors.
TEST_F(VideoAudioMux, RefusalsAndFailuresLeaveTheOutputPathAlone) {
  make_inputs(test::VideoCodec::h264, test::AudioCodec::aac);
  const fs::path existing = dir.write("existing.mkv", "keep");
  std::string clip_upper = clip.string();
  // The path ends in clip.mkv, eight characters, so this replaces just the four letters of the
  // stem and leaves the folder part alone.
  clip_upper.replace(clip_upper.size() - 8, 4, "CLIP");
  struct Case {
    fs::path video;
    fs::path audio;
    fs::path output;
    const char* error;
  };
  // The first row names the clip in other letter case, which still counts as the same path; the
  // second would write over the audio input. The others fail on opening or on finding streams,
  // with a destination that already holds data.
  const Case cases[] = {
      {clip, audio, clip_upper, "source and output paths must differ"},
      {clip, audio, audio, "source and output paths must differ"},
      {dir / "absent.mkv", audio, existing, "video or audio input open failed"},
      {audio, audio, existing, "video or audio stream not found"},  // an audio-only file has no video
      {clip, dir / "absent.mkv", existing, "video or audio input open failed"},
  };
  // Taken after the inputs and the existing file are in place, so any later difference comes from
  // a mux call.
  const std::vector<std::string> before = dir.entries();
  const std::string clip_bytes = test::read_file(clip);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(media::copy::mux_mkv_video_audio(c.video.string(), c.audio.string(), c.output.string()),
              std::string("{\"error\":\"") + c.error + "\"}");
    EXPECT_EQ(test::read_file(existing), "keep");
    EXPECT_EQ(dir.entries(), before);
  }
  EXPECT_EQ(test::read_file(clip), clip_bytes);
  // This file holds only the text keep, so it cannot be opened as media.
  EXPECT_EQ(media::copy::validate_mkv_video_audio(clip.string(), audio.string(), existing.string()),
            "{\"error\":\"combined output validation open failed\"}");
  // The audio window opens but has a single stream, while a muxed file needs two.
  EXPECT_EQ(media::copy::validate_mkv_video_audio(clip.string(), audio.string(), audio.string()),
            "{\"error\":\"combined output stream missing\"}");
}

}  // namespace
