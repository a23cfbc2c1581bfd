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
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/foundation/ffmpeg/seek_landing.h"
#include "media/index/fnv_hash.h"
#include "media/preview/decoded_frame_report.h"
#include "media/preview/picture_types.h"
#include "media/preview/thumbnail_decode.h"
#include "media/preview/preview_decode.h"
#include "media/preview/seek_validation.h"
#include "tests/media/preview/preview_clips.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::media::ffmpeg::SeekLanding;
using veltrane::media::preview::decode_frame;
using veltrane::media::preview::decode_preview_frame;
using veltrane::media::preview::decode_preview_frames;
using veltrane::media::preview::PreviewPictureTypes;
using veltrane::media::preview::validate_random_seeks;

namespace {

// Five pictures after the key picture at 24, so a decode that stops at the seek's landing picture
// would show the wrong one.
constexpr int mid_gop_frame = 29;  // key pictures at 0, 12, 24, 36, 48
// A key picture itself, where the landing picture is already the answer.
constexpr int key_frame = 36;

// Hardware decoding is tried first; this build's decoders have no device the
// machine offers, and the environment switch must not hide the simulated one.
class PreviewDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
    // Called for its side effect: it sets LOCALAPPDATA before a test decodes anything, so the
    // index cache stays inside the scratch folder.
    preview_scratch();
  }
};

// Suites of their own, so that they run side by side.
class DecodedFrameReport : public PreviewDecode {};
class ThumbnailDecode : public PreviewDecode {};
class SeekValidation : public PreviewDecode {};

// The FNV-1a 64 of each picture of ffmpeg's rawvideo output of the clip.
std::vector<std::string> rawvideo_hashes(const fs::path& clip, std::size_t picture_bytes) {
  // The rawvideo muxer writes the pictures one after another without headers, so the output can be
  // cut at fixed steps of picture_bytes.
  const ProgramRun run =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", clip.string(), "-map", "0:v:0", "-f", "rawvideo", "-"});
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg rawvideo failed: " + run.err);
  std::vector<std::string> hashes;
  // Stops at the last whole picture; a shorter remainder is left out, and the caller's check of
  // the count catches missing pictures.
  for (std::size_t at = 0; at + picture_bytes <= run.out.size(); at += picture_bytes) {
    std::string text;
    // Appends the hash as hexadecimal text, the form in which the report's pixel_hash is compared.
    veltrane::media::index::append_hex16(
        text,
        veltrane::media::index::fnv1a64(veltrane::media::index::fnv1a64_basis,
                                        reinterpret_cast<const std::uint8_t*>(run.out.data() + at), picture_bytes));
    hashes.push_back(text);
  }
  return hashes;
}

}  // namespace

// Each case names a frame number and perhaps a timestamp, and the picture found is identified by
// the MD5 of its pixels. Without a timestamp the number alone decides.
TEST_F(PreviewDecode, ChoosesTheFrameFFmpegDecodesThere) {
  for (const PreviewClip& clip : preview_clips()) {
    SCOPED_TRACE(clip.name);
    const std::vector<std::string>& md5 = clip_frame_md5(clip);
    // Also guards the indexing by expected frame below.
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
      // A timestamp between two pictures selects the first one at or after it: one tick past frame
      // 17 gives frame 18.
      cases.push_back({"pts between two frames", 18, pts[17] + 1, 18});
      // The same rule before the start gives frame 0, since that is the first picture not earlier
      // than the target.
      cases.push_back({"pts before the first frame", 0, pts[0] - 1, 0});
      // Nothing is at or after a timestamp beyond the last picture, so the result is null and the
      // last picture is not offered instead.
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
      // Both numbers repeat the frame number that was asked for.
      EXPECT_EQ(picture->frame_index, c.frame);
      EXPECT_EQ(picture->sequence, c.frame);
      EXPECT_EQ(picture->width, 64);
      EXPECT_EQ(picture->height, 64);
      EXPECT_EQ(picture->pixel_format, AV_PIX_FMT_YUV420P);
      // Hardware is tried first, yet no device opens here, so the reported backend is that of the
      // software decode.
      EXPECT_EQ(picture->decode_backend, "software");
      EXPECT_EQ(picture->display_color_mode, "source");
      // The single-frame decode leaves the picture type undetermined.
      EXPECT_EQ(picture->picture_type, '?');
    }
  }
}

// With a simulated device that opens, the first case lets the transfers succeed and the second
// makes the first one fail. The failure must not reach the caller: the same picture comes back
// from a software decode, and only the backend name tells the difference.
TEST_F(PreviewDecode, HardwareAttemptAndItsSoftwareRepeat) {
  const PreviewClip& clip = preview_clips().front();
  const std::string expected = clip_frame_md5(clip)[mid_gop_frame];
  const std::int64_t pts = clip_frame_pts(clip)[mid_gop_frame];
  struct Case {
    int transfers_before_failure;
    const char* backend;
  };
  // -1 means that no transfer fails; 0 means that none succeeds before the failure.
  for (const Case c : {Case{-1, "d3d11va"}, Case{0, "software"}}) {
    SCOPED_TRACE(c.backend);
    veltrane::media::ffmpeg::HardwareDecodeSimulation simulation;
    simulation.device_opens = true;
    simulation.transfers_before_failure = c.transfers_before_failure;
    // Installed separately for each case, so one case's failure setting does not carry over to the
    // next.
    veltrane::media::ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
    const auto picture = decode_preview_frame(clip.path.string(), mid_gop_frame, pts);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->decode_backend, c.backend);
    EXPECT_EQ(md5_of(picture->pixels), expected);
    // The decoder's own line size, padded beyond the 64 packed bytes.
    EXPECT_GT(picture->stride, 64);
    // The pixels are packed although the stride is not: 4096 luma bytes and two chroma planes of
    // 1024 make 6144.
    EXPECT_EQ(picture->pixels.size(), 64u * 64 * 3 / 2);
  }
}

TEST_F(PreviewDecode, FilesThatGiveNoPicture) {
  const ScratchFolder scratch;
  // Opening a FIFO for reading blocks until a writer appears, and none does here, so a decode that
  // simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {AudioTrack{}};
  make_test_clip(scratch / "audio.mkv", audio_only);
  // A missing file, a directory, a FIFO and a file without video all end in null, with a timestamp
  // or without one.
  for (const fs::path& path : {scratch / "missing.mkv", scratch.path(), scratch / "fifo", scratch / "audio.mkv"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(decode_preview_frame(path.string(), 3, std::nullopt), nullptr);
    EXPECT_EQ(decode_preview_frame(path.string(), 0, std::int64_t{0}), nullptr);
  }
}

// The report's hash is held against FFmpeg's raw output for the first picture, one inside a group,
// a key picture and the last picture.
TEST_F(DecodedFrameReport, AgreesWithFFmpeg) {
  for (const PreviewClip& clip : preview_clips()) {
    SCOPED_TRACE(clip.name);
    // 64 x 64 in 4:2:0 takes 6144 bytes a picture: 4096 of luma and 2048 of chroma.
    const std::vector<std::string> hashes = rawvideo_hashes(clip.path, 64 * 64 * 3 / 2);
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(preview_clip_frames));
    for (const int frame : {0, mid_gop_frame, key_frame, preview_clip_frames - 1}) {
      SCOPED_TRACE(frame);
      const std::string report = decode_frame(clip.path.string(), static_cast<std::uint64_t>(frame), 0);
      SCOPED_TRACE(report);
      const JsonValue value = parse_json_or_throw(report);
      EXPECT_EQ(value["schema"].text, "decoded-frame-v1");
      EXPECT_EQ(value["frame_index"].integer(), frame);
      // Pictures of the raw stream are reported with the smallest 64-bit value, which is FFmpeg's
      // AV_NOPTS_VALUE, instead of a timestamp counted up from the frame rate.
      const std::int64_t expected_pts =
          clip.timed ? clip_frame_pts(clip)[static_cast<std::size_t>(frame)] : std::numeric_limits<std::int64_t>::min();
      EXPECT_EQ(value["pts"].integer(), expected_pts);
      EXPECT_EQ(value["width"].integer(), 64);
      EXPECT_EQ(value["pixel_format"].integer(), AV_PIX_FMT_YUV420P);
      EXPECT_EQ(value["pixel_hash"].text, hashes[static_cast<std::size_t>(frame)]);
      // A second decode must give the same text, byte for byte.
      EXPECT_EQ(decode_frame(clip.path.string(), static_cast<std::uint64_t>(frame), 0), report);
    }
  }
}

// Failures come back as JSON text too, so the exact strings are compared. A source that cannot be
// opened is told apart from one without usable video, and a frame that was not found carries the
// number of pictures decoded in the search.
TEST_F(DecodedFrameReport, Failures) {
  const ScratchFolder scratch;
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {AudioTrack{}};
  make_test_clip(scratch / "audio.mkv", audio_only);
  ClipOptions long_gop;
  long_gop.frames = 60;
  // The group is as long as the clip, so frame 50 can only be reached by decoding from picture 0.
  long_gop.gop = 60;
  make_test_clip(scratch / "long-gop.mkv", long_gop);
  const std::string clip = preview_clips().front().path.string();
  std::string transport;
  for (const PreviewClip& c : preview_clips()) {
    if (c.name == "h264.ts") transport = c.path.string();
  }
  // Without this, a renamed recipe would leave an empty path and the transport stream case would
  // fail for an unrelated reason.
  ASSERT_FALSE(transport.empty());
  struct Case {
    std::string path;
    std::uint64_t frame;
    std::uint64_t max_decoded;
    std::string expected;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number can hold; such a request
  // ends with no picture decoded. For frame 60 of the Matroska clip the last key picture is 48,
  // and pictures 48 to 59 make the count of 12.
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
      // Its first picture is not at 0, so frame 60's time by the frame rate
      // alone falls on frame 59: no picture is taken for it. The count is of
      // the pictures from where the transport stream's seek lands.
      {transport, 60, 0, "{\"error\":\"requested frame was not decoded\",\"decoded_frames\":48}"},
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
  // The bounds leave room for the decoder's delay: at least the one picture of the limit, but far
  // fewer than the 51 needed to reach frame 50.
  EXPECT_LT(limited["decoded_frames"].integer(), 20);
}

// Covers the three outcomes of the validation: all seeks match, a seek finds the wrong picture, or
// the source cannot be decoded. The same seed must lead to the same report.
TEST_F(SeekValidation, PassesFailsAndRepeats) {
  const auto clip = [](const char* name) {
    for (const PreviewClip& c : preview_clips()) {
      if (c.name == name) return c.path.string();
    }
    // An unknown name stops the test here instead of passing an empty path on.
    throw std::runtime_error(name);
  };
  const ScratchFolder scratch;
  ClipOptions one_frame;
  one_frame.frames = 1;
  make_test_clip(scratch / "one.mkv", one_frame);

  // The open-GOP clip must pass as well, although some of its pictures refer across a key picture.
  for (const char* name : {"h264.mkv", "hevc-open.mkv"}) {
    const JsonValue report = parse_json_or_throw(validate_random_seeks(clip(name), 30, 7));
    EXPECT_EQ(report["status"].text, "PASSED") << name;
    EXPECT_EQ(report["passed"].integer(), 30);
    EXPECT_EQ(report["reference_frames"].integer(), 60);
  }
  // No iterations still count as passed, and the reference decode is made all the same: 60 frames
  // are reported.
  EXPECT_EQ(validate_random_seeks(clip("h264.mkv"), 0, 5),
            "{\"schema\":\"seek-validation-report-v1\",\"status\":\"PASSED\",\"iterations\":0,\"passed\":0,"
            "\"reference_frames\":60,\"seed\":5}");
  // With a single frame every draw is index 0, so all four seeks go to the same picture.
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
  // A failed report names the frame and gives both sides of the comparison, timestamp and hash.
  for (const char* key : {"failed_frame_index", "expected_pts", "actual_pts", "expected_hash", "actual_hash"}) {
    EXPECT_TRUE(failed.has(key)) << key;
  }
  // The draws come from the seed alone, so a failure can be repeated from the seed in its report.
  EXPECT_EQ(validate_random_seeks(clip("h264.ts"), 50, 0x56454C5452414E45ull), ts);

  // Untimed pictures can never be matched.
  const JsonValue raw = parse_json_or_throw(validate_random_seeks(clip("raw.hevc"), 50, 1));
  EXPECT_EQ(raw["status"].text, "FAILED");
  EXPECT_EQ(raw["passed"].integer(), 0);
  // Both timestamps are the "none" value and therefore equal, yet the seek fails: two missing
  // timestamps do not count as a match.
  EXPECT_EQ(raw["expected_pts"].integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(raw["actual_pts"].integer(), std::numeric_limits<std::int64_t>::min());
}

// Pins the sequence of drawn indexes, because a different mapping from generator output to index
// would change which frames a given seed checks.
TEST(SeekDraw, FirstDrawsOfTheToolsSeed) {
  std::mt19937_64 generator(0x56454C5452414E45ull);
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < 8; ++i) draws.push_back(veltrane::media::preview::draw_seek_index(generator, 1000));
  // The second argument is a count, so 1000 allows the indexes 0 to 999.
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{476, 945, 95, 254, 637, 333, 950, 744}));
  // The same draws as this standard library's own distribution makes.
  std::mt19937_64 again(0x56454C5452414E45ull);
  std::uniform_int_distribution<std::uint64_t> distribution(0, 999);
  // Drawing again from a fresh generator also shows that both consume the generator's output at
  // the same rate; otherwise the later values would drift apart.
  for (const std::uint64_t draw : draws) EXPECT_EQ(distribution(again), draw);
  // One frame: always index 0.
  std::mt19937_64 other(1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(veltrane::media::preview::draw_seek_index(other, 1), 0u);
}

// The rungs are the target itself, 2 s before it, 10 s before it and the start of the input. A
// pass is given up when its first key picture lies past the target, and the search goes one rung
// down.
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
  // Two cases show the gate. In the damaged one, the first picture at 100 is refused because no
  // key picture came before it; the one after key picture 90 is taken. In the one that goes down
  // to the start, rung 3 has no key picture at all and 100 is still taken, since nothing earlier
  // is left to seek to.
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
    // No bound on the rung is needed: the loop ends when a picture is taken or when the landing
    // offers no further pass.
    for (std::size_t rung = 0; taken < 0; ++rung) {
      ASSERT_EQ(static_cast<std::size_t>(landing.rung()), rung);
      // Rungs beyond those a case lists deliver no frames, like a seek that runs straight into the
      // end of the input.
      const std::vector<Frame> none;
      const std::vector<Frame>& frames = rung < c.passes.size() ? c.passes[rung] : none;
      bool retried = false;
      for (const Frame& frame : frames) {
        const SeekLanding::Verdict verdict = landing.admit(frame.key, frame.timestamp);
        if (verdict == SeekLanding::Verdict::retry) {
          retried = true;
          break;
        }
        // Being admitted is not enough: the picture must have a timestamp at or after the target.
        // An untimed key picture passes, so the pictures behind it count, but it is not taken
        // itself.
        if (verdict == SeekLanding::Verdict::pass && frame.timestamp && *frame.timestamp >= target) {
          taken = static_cast<int>(rung);
          break;
        }
      }
      if (taken >= 0) break;
      // The two ways a pass can fail ask different questions. After a retry verdict the next rung
      // is due. After the end of the input another pass helps only if no key picture was seen;
      // with key picture 90 and the target past the end, an earlier start would find nothing more.
      if (retried ? !landing.advance() : !landing.retry_after_end()) break;
    }
    EXPECT_EQ(taken, c.taken_rung);
  }
  // Seek points: 2 and 10 s before the target in the stream's time base, saturating.
  SeekLanding landing(90000 * 5);
  // Rung 0 seeks to the target itself: 5 s at 90000 ticks a second is 450000.
  EXPECT_EQ(landing.seek_point({1, 90000}), 90000 * 5);
  landing.advance();
  EXPECT_EQ(landing.seek_point({1, 90000}), 90000 * 3);
  landing.advance();
  // 10 s before a target at 5 s is -5 s. The point may be negative, because streams can start
  // below zero.
  EXPECT_EQ(landing.seek_point({1, 90000}), -90000 * 5);
  landing.advance();
  // The last rung has no timestamp: it stands for the start of the input, and no rung follows.
  EXPECT_EQ(landing.seek_point({1, 90000}), std::nullopt);
  EXPECT_FALSE(landing.advance());
  SeekLanding low(std::numeric_limits<std::int64_t>::min() + 5);
  low.advance();
  // 2 s are 2000 ticks here, but only 5 remain above the smallest value, so the subtraction stops
  // there instead of wrapping round to a huge positive time.
  EXPECT_EQ(low.seek_point({1, 1000}), std::numeric_limits<std::int64_t>::min());
}

namespace {

// A packet of the bytes, with a pts unless none is given.
struct OwnedPacket {
  explicit OwnedPacket(const std::vector<std::uint8_t>& bytes, std::optional<std::int64_t> pts) {
    packet = av_packet_alloc();
    // An empty packet keeps the null data and zero size that av_packet_alloc gives it.
    if (!bytes.empty()) {
      av_new_packet(packet, static_cast<int>(bytes.size()));
      std::copy(bytes.begin(), bytes.end(), packet->data);
    }
    // Set after av_new_packet, which resets the packet's fields to their defaults and would wipe
    // an earlier pts.
    packet->pts = pts ? *pts : AV_NOPTS_VALUE;
  }
  // Frees the payload together with the packet.
  ~OwnedPacket() { av_packet_free(&packet); }
  AVPacket* packet;
};

struct OwnedParameters {
  OwnedParameters(AVCodecID codec, const std::vector<std::uint8_t>& extradata) {
    parameters = avcodec_parameters_alloc();
    parameters->codec_id = codec;
    if (!extradata.empty()) {
      // Must come from FFmpeg's allocator, because avcodec_parameters_free releases it along with
      // the parameters. The zeroed padding is what FFmpeg's bitstream readers expect behind
      // extradata.
      parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::copy(extradata.begin(), extradata.end(), parameters->extradata);
      parameters->extradata_size = static_cast<int>(extradata.size());
    }
  }
  ~OwnedParameters() { avcodec_parameters_free(&parameters); }
  AVCodecParameters* parameters;
};

// A configuration record of `size` bytes whose prefix-size byte is `value`.
std::vector<std::uint8_t> record(std::size_t size, std::size_t at, std::uint8_t value) {
  std::vector<std::uint8_t> bytes(size, 0);
  // Configuration records start with version 1, while Annex-B data starts with a zero byte of its
  // start code.
  bytes[0] = 1;
  // A position outside the record is allowed and writes nothing; the cases for records that are
  // too short rely on it.
  if (at < size) bytes[at] = value;
  return bytes;
}

}  // namespace

TEST(PictureTypes, PacketsThatCarryAnIdrPicture) {
  // The low two bits of the byte hold the prefix size less one: 0xff ends in 3, so prefixes are 4
  // bytes long. H.264 keeps this byte at offset 4.
  const std::vector<std::uint8_t> avcc4 = record(7, 4, 0xff);
  // HEVC keeps the same two bits at offset 21: 0x0f also ends in 3 and gives 4 bytes.
  const std::vector<std::uint8_t> hvcc4 = record(23, 21, 0x0f);
  struct Case {
    const char* what;
    AVCodecID codec;
    std::vector<std::uint8_t> extradata;
    std::vector<std::uint8_t> bytes;
    std::optional<std::int64_t> pts;
    bool recorded;
  };
  // In the first case the prefix 2 leads to 0x06, whose low five bits are type 6 (SEI); the next
  // prefix leads to 0x65, type 5, an IDR slice. 0x41 is type 1, an ordinary slice. HEVC keeps the
  // type one bit higher, hence 19 << 1. A zero length or one past the packet leaves the slice
  // behind it unrecorded, and the AV1 and MPEG-2 cases show that the same bytes mean nothing under
  // another codec.
  const Case cases[] = {
      {"4-byte prefixes, SEI then IDR", AV_CODEC_ID_H264, avcc4, {0, 0, 0, 2, 0x06, 5, 0, 0, 0, 2, 0x65, 0x88}, 40, true},
      {"a zero prefix before the slice", AV_CODEC_ID_H264, avcc4, {0, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88}, 40, false},
      {"a length past the packet", AV_CODEC_ID_H264, avcc4, {0, 0, 0, 9, 0x65, 0x88}, 40, false},
      {"non-IDR slice", AV_CODEC_ID_H264, avcc4, {0, 0, 0, 2, 0x41, 0x9a}, 40, false},
      {"2-byte prefixes", AV_CODEC_ID_H264, record(7, 4, 0xfd), {0, 2, 0x06, 5, 0, 2, 0x65, 0x88}, 40, true},
      {"Annex-B H.264", AV_CODEC_ID_H264, {}, {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x88}, 40, true},
      {"HEVC IDR with leading pictures (19)", AV_CODEC_ID_HEVC, hvcc4, {0, 0, 0, 2, 19 << 1, 1}, 40, true},
      {"HEVC IDR without leading pictures (20)", AV_CODEC_ID_HEVC, hvcc4, {0, 0, 0, 2, 20 << 1, 1}, 40, true},
      {"HEVC CRA (21)", AV_CODEC_ID_HEVC, hvcc4, {0, 0, 0, 2, 21 << 1, 1}, 40, false},
      {"Annex-B HEVC IDR", AV_CODEC_ID_HEVC, {}, {0, 0, 1, 20 << 1, 1, 0xaf}, 40, true},
      {"hvcC shorter than 22 bytes: Annex-B", AV_CODEC_ID_HEVC, record(21, 21, 0x0f), {0, 0, 1, 20 << 1, 1}, 40, true},
      {"no pts", AV_CODEC_ID_H264, avcc4, {0, 0, 0, 2, 0x65, 0x88}, std::nullopt, false},
      {"empty", AV_CODEC_ID_H264, avcc4, {}, 40, false},
      {"AV1", AV_CODEC_ID_AV1, {}, {0, 0, 1, 0x65, 0x88}, 40, false},
      {"MPEG-2", AV_CODEC_ID_MPEG2VIDEO, {}, {0, 0, 1, 0x65, 0x88}, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewPictureTypes types;
    const OwnedParameters parameters(c.codec, c.extradata);
    // Comes before the packets, since the codec and the extradata decide how their bytes are
    // divided.
    types.reset(parameters.parameters);
    const OwnedPacket packet(c.bytes, c.pts);
    types.packet(packet.packet);
    EXPECT_EQ(types.idr_timestamps.size(), c.recorded ? 1u : 0u);
    // The letter depends on the timestamp: the picture at 40 is a 'D' only if a packet with pts 40
    // was recorded.
    EXPECT_EQ(types.letter(AV_PICTURE_TYPE_I, 40), c.recorded ? 'D' : 'I');
  }

  // Prefix sizes read from the configuration records.
  struct Size {
    AVCodecID codec;
    std::vector<std::uint8_t> extradata;
    std::int32_t length_size;
  };
  // 0 stands for start codes instead of length prefixes. Otherwise the size is the low two bits
  // plus one: 0xfc gives 1 and 0xf1 gives 2. The last H.264 entry begins with a start code rather
  // than version 1, so it gives 0 too.
  const Size sizes[] = {
      {AV_CODEC_ID_H264, avcc4, 4},          {AV_CODEC_ID_H264, record(5, 4, 0xfc), 1},
      {AV_CODEC_ID_H264, record(4, 4, 0), 0},  // not longer than 4 bytes
      {AV_CODEC_ID_HEVC, hvcc4, 4},          {AV_CODEC_ID_HEVC, record(22, 21, 0xf1), 2},
      {AV_CODEC_ID_HEVC, record(21, 21, 0x0f), 0}, {AV_CODEC_ID_H264, {0, 0, 0, 1, 0x67}, 0},
  };
  for (const Size& size : sizes) {
    PreviewPictureTypes types;
    const OwnedParameters parameters(size.codec, size.extradata);
    types.reset(parameters.parameters);
    EXPECT_EQ(types.length_size, size.length_size) << size.extradata.size();
  }
}

TEST(PictureTypes, KeepsTheLargest128AndLettersPictures) {
  PreviewPictureTypes types;
  const OwnedParameters parameters(AV_CODEC_ID_H264, record(7, 4, 0xff));
  types.reset(parameters.parameters);
  // 129 IDR packets, one more than is kept, at timestamps 0 to 5120.
  for (std::int64_t pts = 0; pts <= 128; ++pts) {
    const OwnedPacket packet({0, 0, 0, 2, 0x65, 0x88}, pts * 40);
    types.packet(packet.packet);
  }
  EXPECT_EQ(types.idr_timestamps.size(), 128u);
  // Timestamp 0, the smallest, was dropped to make room, so its picture falls back to a plain 'I';
  // 40 is now the smallest one kept.
  EXPECT_EQ(types.letter(AV_PICTURE_TYPE_I, 0), 'I');
  EXPECT_EQ(types.letter(AV_PICTURE_TYPE_I, 40), 'D');
  EXPECT_EQ(types.letter(AV_PICTURE_TYPE_I, 128 * 40), 'D');
  EXPECT_EQ(types.letter(AV_PICTURE_TYPE_I, std::nullopt), 'I');
  EXPECT_EQ(types.letter(AV_PICTURE_TYPE_P, 40), 'P');
  EXPECT_EQ(types.letter(AV_PICTURE_TYPE_B, 40), 'B');
  types.reset(parameters.parameters);
  // Reset forgets the timestamps, so those of one stream cannot letter the pictures of the next.
  EXPECT_TRUE(types.idr_timestamps.empty());
}

TEST_F(ThumbnailDecode, PicturesOfTheRequestedFrames) {
  for (const PreviewClip& clip : preview_clips()) {
    // Requests are made by timestamp, which the raw stream does not have.
    if (!clip.timed) continue;
    SCOPED_TRACE(clip.name);
    const std::vector<std::string>& md5 = clip_frame_md5(clip);
    const std::vector<std::int64_t>& pts = clip_frame_pts(clip);
    struct Case {
      const char* what;
      std::vector<veltrane::media::preview::ThumbnailRequest> requests;
      std::vector<int> frames;  // the frame each request gets; -1 none
    };
    // Reading only moves forward. Once frame 30 has been reached, the later request for frame 10
    // gets the picture at hand, 30, and the request for 40 reads on. Two requests between frames
    // 17 and 18 share picture 18, and a request past the end stays null without spoiling the one
    // before it.
    const Case cases[] = {
        {"a strip from inside a group", {{29, pts[29]}, {30, pts[30]}, {45, pts[45]}, {59, pts[59]}}, {29, 30, 45, 59}},
        {"two requests between the same two frames", {{100, pts[17] + 1}, {101, pts[18] - 1}}, {18, 18}},
        {"an unsorted list", {{5, pts[30]}, {6, pts[10]}, {7, pts[40]}}, {30, 30, 40}},
        {"a request past the end", {{1, pts[20]}, {2, pts.back() + 1}}, {20, -1}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto pictures = decode_preview_frames(clip.path.string(), c.requests, 160);
      ASSERT_EQ(pictures.size(), c.requests.size());
      for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (c.frames[i] < 0) {
          EXPECT_EQ(pictures[i], nullptr);
          continue;
        }
        ASSERT_NE(pictures[i], nullptr) << i;
        EXPECT_EQ(md5_of(pictures[i]->pixels), md5[static_cast<std::size_t>(c.frames[i])]) << i;
        // The number is the request's own label, not the frame found: requests 100 and 101 both
        // show frame 18.
        EXPECT_EQ(pictures[i]->frame_index, c.requests[i].first);
        // No GPU scaling here: the decoded size.
        EXPECT_EQ(pictures[i]->width, 64);
        EXPECT_EQ(pictures[i]->decode_backend, "software");
      }
    }
  }
  // No requests give an empty list.
  EXPECT_TRUE(decode_preview_frames(preview_clips().front().path.string(), {}, 160).empty());
}

// A batch comes from one backend as a whole. If a transfer fails or a request stays unanswered,
// all of it is decoded again in software, including pictures the hardware pass had already
// delivered.
TEST_F(ThumbnailDecode, HardwarePassAndItsSoftwareRepeat) {
  const PreviewClip& clip = preview_clips().front();
  const std::vector<std::string>& md5 = clip_frame_md5(clip);
  const std::vector<std::int64_t>& pts = clip_frame_pts(clip);
  struct Case {
    const char* what;
    int transfers_before_failure;
    std::vector<veltrane::media::preview::ThumbnailRequest> requests;
    const char* backend;  // of the delivered pictures
  };
  // In the second case the first transfer succeeds and the next one fails, yet all three pictures
  // must be reported as software. In the third nothing fails, but the request past the end is
  // enough to cause the repeat.
  const Case cases[] = {
      {"the hardware pass serves", -1, {{10, pts[10]}, {20, pts[20]}}, "d3d11va"},
      {"a failed transfer repeats the batch in software", 1, {{10, pts[10]}, {20, pts[20]}, {30, pts[30]}},
       "software"},
      {"a missing picture repeats it too", -1, {{20, pts[20]}, {21, pts.back() + 1}}, "software"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    veltrane::media::ffmpeg::HardwareDecodeSimulation simulation;
    simulation.device_opens = true;
    simulation.transfers_before_failure = c.transfers_before_failure;
    veltrane::media::ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
    const auto pictures = decode_preview_frames(clip.path.string(), c.requests, 160);
    ASSERT_EQ(pictures.size(), c.requests.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const std::size_t frame = c.requests[i].first;
      // The timestamp decides as well as the number: request 21 names an existing frame but asks
      // for a time past the last picture, so even the repeat leaves it null.
      if (frame >= md5.size() || c.requests[i].second > pts.back()) {
        EXPECT_EQ(pictures[i], nullptr);
        continue;
      }
      ASSERT_NE(pictures[i], nullptr) << i;
      // A name per batch, so a mixture of hardware and software pictures would show up here.
      EXPECT_EQ(pictures[i]->decode_backend, c.backend);
      EXPECT_EQ(md5_of(pictures[i]->pixels), md5[frame]);
    }
  }
}

TEST_F(ThumbnailDecode, SourcesThatGiveNothingAndTheSizeRules) {
  const ScratchFolder scratch;
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  // A FIFO never reaches FFmpeg's blocking open.
  for (const fs::path& path : {scratch / "missing.mkv", scratch / "fifo", scratch.path()}) {
    // The result keeps one entry per request even when the source cannot be opened: two requests,
    // two nulls.
    const auto pictures = decode_preview_frames(path.string(), {{1, 0}, {2, 40}}, 160);
    EXPECT_EQ(pictures, (std::vector<std::shared_ptr<veltrane::core::PreviewFrame>>(2))) << path;
  }
  using veltrane::media::preview::batch_decode_backend;
  using veltrane::media::preview::thumbnail_scaled_height;
  // Width times source height over source width: 160 * 1080 / 1920 = 90.
  EXPECT_EQ(thumbnail_scaled_height(160, 1920, 1080), 90);
  EXPECT_EQ(thumbnail_scaled_height(170, 1920, 1080), 94);  // 95.6 -> 95 -> 94
  // 160 * 1 / 1000 rounds down to 0, which is raised to 2, the smallest even height.
  EXPECT_EQ(thumbnail_scaled_height(160, 1000, 1), 2);
  // The product is 4611686014132420609; rounding down to an even number takes off 1.
  EXPECT_EQ(thumbnail_scaled_height(2147483647, 1, 2147483647), 4611686014132420608);  // 64-bit product
  // The scaling filter's name is appended only when scaling took part. When the first flag is
  // false the answer is "software", whatever device name is passed.
  EXPECT_EQ(batch_decode_backend("d3d11va", true, true, "scale_d3d11"), "d3d11va+scale_d3d11");
  EXPECT_EQ(batch_decode_backend("vulkan", true, false, ""), "vulkan");
  EXPECT_EQ(batch_decode_backend("d3d11va", false, false, ""), "software");
}
