// Which picture the single-frame decode, the decoded-frame report and the
// seek validation find, checked against FFmpeg's own decode of the same clips.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/foundation/ffmpeg/seek_landing.h"
#include "media/index/fnv_hash.h"
#include "media/preview/decoded_frame_report.h"
#include "media/preview/preview_decode.h"
#include "media/preview/seek_validation.h"
#include "tests/media/preview/preview_clips.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::media::decode_frame;
using veltrane::media::decode_preview_frame;
using veltrane::media::validate_random_seeks;
using veltrane::media::ffmpeg::SeekLanding;

namespace {

constexpr int mid_gop_frame = 29;  // key pictures at 0, 12, 24, 36, 48
constexpr int key_frame = 36;

// Hardware decoding is tried first; this build's decoders have no device the
// machine offers, and the environment switch must not hide the simulated one.
class PreviewDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
    preview_scratch();
  }
};

// Suites of their own, so that they run side by side.
class DecodedFrameReport : public PreviewDecode {};
class SeekValidation : public PreviewDecode {};

// The FNV-1a 64 of each picture of ffmpeg's rawvideo output of the clip.
std::vector<std::string> rawvideo_hashes(const fs::path& clip, std::size_t picture_bytes) {
  const ProgramRun run =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", clip.string(), "-map", "0:v:0", "-f", "rawvideo", "-"});
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg rawvideo failed: " + run.err);
  std::vector<std::string> hashes;
  for (std::size_t at = 0; at + picture_bytes <= run.out.size(); at += picture_bytes) {
    std::string text;
    veltrane::media::append_hex16(
        text, veltrane::media::fnv1a64(veltrane::media::fnv1a64_basis,
                                       reinterpret_cast<const std::uint8_t*>(run.out.data() + at), picture_bytes));
    hashes.push_back(text);
  }
  return hashes;
}

}  // namespace

TEST_F(PreviewDecode, ChoosesTheFrameFFmpegDecodesThere) {
  for (const PreviewClip& clip : preview_clips()) {
    SCOPED_TRACE(clip.name);
    const std::vector<std::string>& md5 = clip_frame_md5(clip);
    ASSERT_EQ(md5.size(), static_cast<std::size_t>(preview_clip_frames));
    struct Case {
      const char* what;
      std::uint64_t frame;
      std::optional<std::int64_t> pts;
      int expected;  // -1: no picture
    };
    std::vector<Case> cases = {
        {"frame 0 without pts", 0, std::nullopt, 0},
        {"frame by the index, or by counting", mid_gop_frame, std::nullopt, mid_gop_frame},
    };
    if (clip.timed) {
      const std::vector<std::int64_t>& pts = clip_frame_pts(clip);
      ASSERT_EQ(pts.size(), static_cast<std::size_t>(preview_clip_frames));
      cases.push_back({"pts in the middle of a GOP", mid_gop_frame, pts[mid_gop_frame], mid_gop_frame});
      cases.push_back({"pts of a key picture", key_frame, pts[key_frame], key_frame});
      cases.push_back({"pts between two frames", 18, pts[17] + 1, 18});
      cases.push_back({"pts before the first frame", 0, pts[0] - 1, 0});
      cases.push_back({"pts past the end", 60, pts.back() + 1, -1});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto picture = decode_preview_frame(clip.path.string(), c.frame, c.pts);
      if (c.expected < 0) {
        EXPECT_EQ(picture, nullptr);
        continue;
      }
      ASSERT_NE(picture, nullptr);
      EXPECT_EQ(md5_of(picture->pixels), md5[static_cast<std::size_t>(c.expected)]);
      EXPECT_EQ(picture->frame_index, c.frame);
      EXPECT_EQ(picture->sequence, c.frame);
      EXPECT_EQ(picture->width, 64);
      EXPECT_EQ(picture->height, 64);
      EXPECT_EQ(picture->pixel_format, AV_PIX_FMT_YUV420P);
      EXPECT_EQ(picture->decode_backend, "software");
      EXPECT_EQ(picture->display_color_mode, "source");
      EXPECT_EQ(picture->picture_type, '?');
    }
  }
}

TEST_F(PreviewDecode, HardwareAttemptAndItsSoftwareRepeat) {
  const PreviewClip& clip = preview_clips().front();
  const std::string expected = clip_frame_md5(clip)[mid_gop_frame];
  const std::int64_t pts = clip_frame_pts(clip)[mid_gop_frame];
  struct Case {
    int transfers_before_failure;
    const char* backend;
  };
  for (const Case c : {Case{-1, "d3d11va"}, Case{0, "software"}}) {
    SCOPED_TRACE(c.backend);
    veltrane::media::HardwareDecodeSimulation simulation;
    simulation.device_opens = true;
    simulation.transfers_before_failure = c.transfers_before_failure;
    veltrane::media::ScopedHardwareDecodeSimulation installed(simulation);
    const auto picture = decode_preview_frame(clip.path.string(), mid_gop_frame, pts);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->decode_backend, c.backend);
    EXPECT_EQ(md5_of(picture->pixels), expected);
    // The decoder's own line size, padded beyond the 64 packed bytes.
    EXPECT_GT(picture->stride, 64);
    EXPECT_EQ(picture->pixels.size(), 64u * 64 * 3 / 2);
  }
}

TEST_F(PreviewDecode, FilesThatGiveNoPicture) {
  const ScratchFolder scratch;
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {AudioTrack{}};
  make_test_clip(scratch / "audio.mkv", audio_only);
  for (const fs::path& path : {scratch / "missing.mkv", scratch.path(), scratch / "fifo", scratch / "audio.mkv"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(decode_preview_frame(path.string(), 3, std::nullopt), nullptr);
    EXPECT_EQ(decode_preview_frame(path.string(), 0, std::int64_t{0}), nullptr);
  }
}

TEST_F(DecodedFrameReport, AgreesWithFFmpeg) {
  for (const PreviewClip& clip : preview_clips()) {
    SCOPED_TRACE(clip.name);
    const std::vector<std::string> hashes = rawvideo_hashes(clip.path, 64 * 64 * 3 / 2);
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(preview_clip_frames));
    for (const int frame : {0, mid_gop_frame, key_frame, preview_clip_frames - 1}) {
      SCOPED_TRACE(frame);
      const std::string report = decode_frame(clip.path.string(), static_cast<std::uint64_t>(frame), 0);
      SCOPED_TRACE(report);
      const JsonValue value = parse_json_or_throw(report);
      EXPECT_EQ(value["schema"].text, "decoded-frame-v1");
      EXPECT_EQ(value["frame_index"].integer(), frame);
      const std::int64_t expected_pts =
          clip.timed ? clip_frame_pts(clip)[static_cast<std::size_t>(frame)] : std::numeric_limits<std::int64_t>::min();
      EXPECT_EQ(value["pts"].integer(), expected_pts);
      EXPECT_EQ(value["width"].integer(), 64);
      EXPECT_EQ(value["pixel_format"].integer(), AV_PIX_FMT_YUV420P);
      EXPECT_EQ(value["pixel_hash"].text, hashes[static_cast<std::size_t>(frame)]);
      EXPECT_EQ(decode_frame(clip.path.string(), static_cast<std::uint64_t>(frame), 0), report);
    }
  }
}

TEST_F(DecodedFrameReport, Failures) {
  const ScratchFolder scratch;
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {AudioTrack{}};
  make_test_clip(scratch / "audio.mkv", audio_only);
  ClipOptions long_gop;
  long_gop.frames = 60;
  long_gop.gop = 60;
  make_test_clip(scratch / "long-gop.mkv", long_gop);
  const std::string clip = preview_clips().front().path.string();
  struct Case {
    std::string path;
    std::uint64_t frame;
    std::uint64_t max_decoded;
    std::string expected;
  };
  const Case cases[] = {
      {(scratch / "missing.mkv").string(), 0, 0, "{\"error\":\"avformat_open_input failed\"}"},
      {scratch.path().string(), 0, 0, "{\"error\":\"avformat_open_input failed\"}"},
      {(scratch / "fifo").string(), 0, 0, "{\"error\":\"avformat_open_input failed\"}"},
      {(scratch / "audio.mkv").string(), 0, 0, "{\"error\":\"video decoder could not be opened\"}"},
      // A frame number no timestamp can name is not taken for the first frame.
      {clip, std::numeric_limits<std::uint64_t>::max(), 0,
       "{\"error\":\"requested frame was not decoded\",\"decoded_frames\":0}"},
      {clip, 9223372036854775808ull, 0, "{\"error\":\"requested frame was not decoded\",\"decoded_frames\":0}"},
      // Past the end: the seek lands on the last key picture, whose group is counted.
      {clip, 60, 0, "{\"error\":\"requested frame was not decoded\",\"decoded_frames\":12}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.frame));
    EXPECT_EQ(decode_frame(c.path, c.frame, c.max_decoded), c.expected);
  }
  // One decoded frame ends the reading far before the target; what the decoder
  // still holds is drained and counted.
  const JsonValue limited = parse_json_or_throw(decode_frame((scratch / "long-gop.mkv").string(), 50, 1));
  EXPECT_EQ(limited["error"].text, "requested frame was not decoded");
  EXPECT_GE(limited["decoded_frames"].integer(), 1);
  EXPECT_LT(limited["decoded_frames"].integer(), 20);
}

TEST_F(SeekValidation, PassesFailsAndRepeats) {
  const auto clip = [](const char* name) {
    for (const PreviewClip& c : preview_clips()) {
      if (c.name == name) return c.path.string();
    }
    throw std::runtime_error(name);
  };
  const ScratchFolder scratch;
  ClipOptions one_frame;
  one_frame.frames = 1;
  make_test_clip(scratch / "one.mkv", one_frame);

  for (const char* name : {"h264.mkv", "hevc-open.mkv"}) {
    const JsonValue report = parse_json_or_throw(validate_random_seeks(clip(name), 30, 7));
    EXPECT_EQ(report["status"].text, "PASSED") << name;
    EXPECT_EQ(report["passed"].integer(), 30);
    EXPECT_EQ(report["reference_frames"].integer(), 60);
  }
  EXPECT_EQ(validate_random_seeks(clip("h264.mkv"), 0, 5),
            "{\"schema\":\"seek-validation-report-v1\",\"status\":\"PASSED\",\"iterations\":0,\"passed\":0,"
            "\"reference_frames\":60,\"seed\":5}");
  EXPECT_EQ(validate_random_seeks((scratch / "one.mkv").string(), 4, 9),
            "{\"schema\":\"seek-validation-report-v1\",\"status\":\"PASSED\",\"iterations\":4,\"passed\":4,"
            "\"reference_frames\":1,\"seed\":9}");
  EXPECT_EQ(validate_random_seeks((scratch / "missing.mkv").string(), 4, 9),
            "{\"schema\":\"seek-validation-report-v1\",\"status\":\"FAILED\",\"error\":\"video decoder could not be "
            "opened\"}");

  // Plain seeks in a transport stream land inside a group of pictures.
  const std::string ts = validate_random_seeks(clip("h264.ts"), 50, 0x56454C5452414E45ull);
  const JsonValue failed = parse_json_or_throw(ts);
  EXPECT_EQ(failed["status"].text, "FAILED") << ts;
  for (const char* key : {"failed_frame_index", "expected_pts", "actual_pts", "expected_hash", "actual_hash"}) {
    EXPECT_TRUE(failed.has(key)) << key;
  }
  EXPECT_EQ(validate_random_seeks(clip("h264.ts"), 50, 0x56454C5452414E45ull), ts);

  // Untimed pictures can never be matched.
  const JsonValue raw = parse_json_or_throw(validate_random_seeks(clip("raw.hevc"), 50, 1));
  EXPECT_EQ(raw["status"].text, "FAILED");
  EXPECT_EQ(raw["passed"].integer(), 0);
  EXPECT_EQ(raw["expected_pts"].integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(raw["actual_pts"].integer(), std::numeric_limits<std::int64_t>::min());
}

TEST(SeekDraw, FirstDrawsOfTheToolsSeed) {
  std::mt19937_64 generator(0x56454C5452414E45ull);
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < 8; ++i) draws.push_back(veltrane::media::draw_seek_index(generator, 1000));
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{476, 945, 95, 254, 637, 333, 950, 744}));
  // The same draws as this standard library's own distribution makes.
  std::mt19937_64 again(0x56454C5452414E45ull);
  std::uniform_int_distribution<std::uint64_t> distribution(0, 999);
  for (const std::uint64_t draw : draws) EXPECT_EQ(distribution(again), draw);
  // One frame: always index 0.
  std::mt19937_64 other(1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(veltrane::media::draw_seek_index(other, 1), 0u);
}

TEST(SeekLanding, LadderOverStandInFrames) {
  // Each pass is the frames one positioning delivers: (key, timestamp). The
  // landing's verdicts are followed as the frame search follows them.
  struct Frame {
    bool key;
    std::optional<std::int64_t> timestamp;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Frame>> passes;  // by rung
    int taken_rung;                          // rung whose pass reaches the target; -1: none
  };
  const std::int64_t target = 100;
  const Case cases[] = {
      {"lands on the key picture before the target", {{{true, 90}, {false, 95}, {false, 100}}}, 0},
      {"lands on the target's own key picture", {{{true, 100}, {false, 104}}}, 0},
      {"damaged pictures before the key picture are passed over",
       {{{false, 100}, {false, 104}, {true, 90}, {false, 100}}}, 0},
      {"key picture past the target: 2 s before", {{{false, 96}, {true, 120}}, {{true, 80}, {false, 100}}}, 1},
      {"then 10 s before", {{{true, 120}}, {{true, 110}}, {{true, 20}, {false, 100}}}, 2},
      {"input ends before a key picture: down to the start",
       {{{false, 100}}, {}, {{false, 50}}, {{false, 0}, {false, 100}}}, 3},
      {"target past the end after a key picture: no further pass", {{{true, 90}, {false, 95}}}, -1},
      {"untimed key picture opens the gate", {{{true, std::nullopt}, {false, 100}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeekLanding landing(target);
    int taken = -1;
    for (std::size_t rung = 0; taken < 0; ++rung) {
      ASSERT_EQ(static_cast<std::size_t>(landing.rung()), rung);
      const std::vector<Frame> none;
      const std::vector<Frame>& frames = rung < c.passes.size() ? c.passes[rung] : none;
      bool retried = false;
      for (const Frame& frame : frames) {
        const SeekLanding::Verdict verdict = landing.admit(frame.key, frame.timestamp);
        if (verdict == SeekLanding::Verdict::retry) {
          retried = true;
          break;
        }
        if (verdict == SeekLanding::Verdict::pass && frame.timestamp && *frame.timestamp >= target) {
          taken = static_cast<int>(rung);
          break;
        }
      }
      if (taken >= 0) break;
      if (retried ? !landing.advance() : !landing.retry_after_end()) break;
    }
    EXPECT_EQ(taken, c.taken_rung);
  }
  // Seek points: 2 and 10 s before the target in the stream's time base, saturating.
  SeekLanding landing(90000 * 5);
  EXPECT_EQ(landing.seek_point({1, 90000}), 90000 * 5);
  landing.advance();
  EXPECT_EQ(landing.seek_point({1, 90000}), 90000 * 3);
  landing.advance();
  EXPECT_EQ(landing.seek_point({1, 90000}), -90000 * 5);
  landing.advance();
  EXPECT_EQ(landing.seek_point({1, 90000}), std::nullopt);
  EXPECT_FALSE(landing.advance());
  SeekLanding low(std::numeric_limits<std::int64_t>::min() + 5);
  low.advance();
  EXPECT_EQ(low.seek_point({1, 1000}), std::numeric_limits<std::int64_t>::min());
}
