// The join audit: its timestamp rules as a table, then real joins (H.264 with
// B-pictures, closed-GOP HEVC, a long constant-rate join) and outputs damaged
// in the ways a faulty join damages them.
#include "media/boundary/join_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_text.h"
#include "media/boundary/boundary_encode.h"
#include "media/boundary/join_audit_checks.h"
#include "media/boundary/segment_join.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/media/boundary/join_test_support.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;
using namespace veltrane::media;
using namespace veltrane::test;

// A missing key becomes a text that matches no expected value, so the assertion fails and shows
// why. Numbers are compared as text as well.
std::string field(const std::string& text, const char* key) {
  return veltrane::core::json_field(text, key).value_or("<missing>");
}

// Negative decode times at the start of a stream are not counted, as the first row shows. In the
// second row -1 comes after 1, so it counts once as negative and once as a step backwards, at
// zero-based packet 2 with previous value 1.
TEST(JoinAuditChecks, DecodeTimestampRules) {
  struct Case {
    std::vector<std::int64_t> dts;
    std::uint64_t negative, non_monotonic, first_packet;
    std::int64_t previous, value;
  };
  const Case cases[] = {
      {{-2, -1, 0, 1}, 0, 0, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE},
      {{0, 1, -1}, 1, 1, 2, 1, -1},
  };
  for (const Case& c : cases) {
    boundary::JoinAuditCounters counters;
    boundary::JoinTimingCheck check(counters);
    AVPacket packet{};
    for (const std::int64_t dts : c.dts) {
      // A fixed presentation time later than every decode time in the table, so the rows differ in
      // their decode times alone.
      packet.pts = 10;
      packet.dts = dts;
      check.check(packet);
    }
    EXPECT_EQ(counters.output_packets, c.dts.size());
    EXPECT_EQ(counters.negative_dts, c.negative);
    EXPECT_EQ(counters.non_monotonic_dts, c.non_monotonic);
    EXPECT_EQ(counters.first_non_monotonic_packet, c.first_packet);
    EXPECT_EQ(counters.first_non_monotonic_previous_dts, c.previous);
    EXPECT_EQ(counters.first_non_monotonic_dts, c.value);
    // For H.264 both kinds count: the second row gives 1 + 1 = 2, where MPEG-2 gives 1 and HEVC 0.
    EXPECT_EQ(boundary::join_timing_violations(counters, AV_CODEC_ID_H264), c.negative + c.non_monotonic);
    // Decreasing MPEG-2 decode times are reported but do not fail; HEVC fails on neither.
    EXPECT_EQ(boundary::join_timing_violations(counters, AV_CODEC_ID_MPEG2VIDEO), c.negative);
    EXPECT_EQ(boundary::join_timing_violations(counters, AV_CODEC_ID_HEVC), 0u);
  }
}

// The first usable pair fixes the offset, and later pairs may differ from it by one tick either
// way. With offset 1000, 40 should map to 1040, so 1041 passes; 120 should map to 1120, so 1122 is
// two off and fails.
TEST(JoinAuditChecks, HevcPresentationFollowsWithinOneTick) {
  std::int64_t offset = AV_NOPTS_VALUE;
  // A missing time is refused and must leave the offset unset, or the next call could not fix it
  // at 1000.
  EXPECT_FALSE(boundary::presentation_follows(offset, AV_NOPTS_VALUE, 5));
  EXPECT_TRUE(boundary::presentation_follows(offset, 0, 1000));  // sets the offset
  EXPECT_EQ(offset, 1000);
  EXPECT_TRUE(boundary::presentation_follows(offset, 40, 1041));
  EXPECT_TRUE(boundary::presentation_follows(offset, 80, 1079));
  EXPECT_FALSE(boundary::presentation_follows(offset, 120, 1122));
  EXPECT_FALSE(boundary::presentation_follows(offset, 160, 1158));
}

// Makes a join in steps that depend on each other: the source clip, a head re-encoded from it, a
// tail copied from it, then the joined file and its packet count in frames_. The validation
// helpers compare an output with head_ and tail_, so one of the join methods, or both pieces
// written by hand, must come first.
class JoinValidation : public ::testing::Test {
 protected:
  // Set before each test body, so a lookup through this variable lands in the test's own folder.
  void SetUp() override { ::setenv("LOCALAPPDATA", (dir_ / "cache").c_str(), 1); }
  // The head covers display frames first up to but not including key, and the tail starts at key,
  // which must be a key picture for copy_tail. With 48 frames, first 5 and key 24, the head has 19
  // packets, the tail 24 and the join 43.
  void join_boundary_head(const ClipOptions& options, int first, int key) {
    make_test_clip(source_, options);
    const std::string encoded = boundary::encode_mkv_boundary(source_.string(), head_.string(), first, key, {},
                                                              boundary::VideoFadeRange{}, false, false);
    ASSERT_EQ(encoded.find("\"error\""), std::string::npos) << encoded;
    // An ASSERT in a helper returns from that helper alone; this wrapper is what stops the caller
    // too. Tests wrap their call to this method for the same reason.
    ASSERT_NO_FATAL_FAILURE(copy_tail(source_, key, tail_, dir_.path()));
    join();
  }
  void join() {
    const std::string report =
        boundary::join_mkv_video_segments(head_.string(), tail_.string(), out_.string(), 0, 1, false, {});
    ASSERT_EQ(field(report, "schema"), "join-report-v1") << report;
    // Taken from the join's own report and later passed to the audit as the expected count.
    frames_ = std::stoull(field(report, "output_packets"));
  }
  std::string validate(const fs::path& output, std::uint64_t expected) {
    return boundary::validate_mkv_join(head_.string(), tail_.string(), output.string(), expected);
  }
  // The join's audit handed the output's video packets as another reader reads them.
  veltrane::core::StepOutcome audit_handed_packets(const fs::path& output, std::uint64_t expected) {
    ffmpeg::FormatInputHandle input;
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_GE(ffmpeg::open_local_input(input, output), 0);
    EXPECT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(video, 0);
    boundary::JoinOutputAudit audit(head_.string(), tail_.string(), expected, *input->streams[video]);
    const ffmpeg::PacketHandle packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      // The audit gets the video packets in file order. The one packet object is reused and
      // emptied right after, so the audit must be done with its bytes when take returns.
      if (packet->stream_index == video) audit.take(*packet);
      av_packet_unref(packet.get());
    }
    // The verdict needs the end of the stream: missing packets show up only when no more are
    // handed over.
    return audit.finish();
  }

  // Declared before the paths because members are initialised in this order and the paths are
  // built from it.
  const ScratchFolder dir_;
  const fs::path source_ = dir_ / "source.mkv";
  const fs::path head_ = dir_ / "head.mkv";
  const fs::path tail_ = dir_ / "tail.mkv";
  const fs::path out_ = dir_ / "joined.mkv";
  std::uint64_t frames_ = 0;
};

// What a short join must report: all packets compared and all pictures decoded, with both counts
// equal to the number expected.
void expect_passed_complete(const std::string& report, std::uint64_t frames) {
  EXPECT_EQ(field(report, "status"), "PASSED") << report;
  EXPECT_EQ(field(report, "payload_audit"), "complete");
  EXPECT_EQ(field(report, "decode_scope"), "complete");
  EXPECT_EQ(field(report, "copied_payload_mismatches"), "0");
  EXPECT_EQ(field(report, "replacement_payload_mismatches"), "0");
  EXPECT_EQ(field(report, "decoded_frames"), std::to_string(frames));
  EXPECT_EQ(field(report, "output_packets"), std::to_string(frames));
}

TEST_F(JoinValidation, H264JoinPassesAndDamagedOutputsFail) {
  ClipOptions options;
  options.frames = 48;
  options.b_frames = 2;
  ASSERT_NO_FATAL_FAILURE(join_boundary_head(options, 5, 24));
  expect_passed_complete(validate(out_, frames_), frames_);
  // The expected count is checked in both directions, so an intact file fails if the caller
  // expects one packet more or one fewer.
  EXPECT_EQ(field(validate(out_, frames_ + 1), "status"), "FAILED VALIDATION");
  EXPECT_EQ(field(validate(out_, frames_ - 1), "status"), "FAILED VALIDATION");

  // The join's output short of its last packet.
  const fs::path short_output = dir_ / "short.mkv";
  // The last packet belongs to the tail, and its absence is counted under
  // replacement_payload_mismatches: that counter covers the second piece and
  // copied_payload_mismatches the first, although in this fixture the head is the re-encoded
  // piece.
  copy_head(out_, static_cast<int>(frames_ - 1), short_output);
  std::string report = validate(short_output, frames_);
  EXPECT_EQ(field(report, "status"), "FAILED VALIDATION");
  EXPECT_EQ(field(report, "copied_payload_mismatches"), "0");
  EXPECT_EQ(field(report, "replacement_payload_mismatches"), "1");

  // One packet of the head replaced by a packet of another file.
  const std::vector<std::vector<std::uint8_t>> foreign = probe_video_packet_bytes(source_);
  const fs::path swapped = dir_ / "swapped.mkv";
  MediaCopyChanges changes;
  changes.packet = [&](int, std::size_t index, std::span<const std::uint8_t> bytes) {
    // Index 3 lies within the 19-packet head, so exactly one mismatch is expected there.
    return index == 3 ? foreign[30] : std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  copy_media_file(out_, swapped, changes);
  report = validate(swapped, frames_);
  EXPECT_EQ(field(report, "status"), "FAILED VALIDATION");
  EXPECT_EQ(field(report, "copied_payload_mismatches"), "1");

  // A join whose copied part was re-encoded instead of copied.
  const fs::path reencoded_tail = dir_ / "reencoded.mkv";
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", tail_.string(), "-c:v", "libx264",
                                      "-threads", "1", reencoded_tail.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const fs::path reencoded = dir_ / "reencoded-join.mkv";
  // The join itself accepts the re-encoded tail; comparing its packets with those of the original
  // tail is what reveals the change.
  ASSERT_EQ(
      boundary::join_mkv_video_segments(head_.string(), reencoded_tail.string(), reencoded.string(), 0, 1, false, {})
          .find("\"error\""),
      std::string::npos);
  report = validate(reencoded, frames_);
  EXPECT_EQ(field(report, "status"), "FAILED VALIDATION");
  // Every tail packet differs: 43 packets less the 24 - 5 = 19 of the head leaves 24.
  EXPECT_EQ(field(report, "replacement_payload_mismatches"), std::to_string(frames_ - (24 - 5)));
}

// Every damage fails the join's audit whether it decodes the join's pictures
// or leaves them to the audit of the file the join goes into; without the
// decode every packet is still compared with its piece's.
TEST_F(JoinValidation, DamagedJoinsFailWithAndWithoutTheirDecode) {
  ClipOptions options;
  options.frames = 48;
  options.b_frames = 2;
  ASSERT_NO_FATAL_FAILURE(join_boundary_head(options, 5, 24));
  const std::size_t head_packets = probe_video_packet_bytes(head_).size();
  // The changes below use head packets 3 and 4, so the head must be long enough to hold them.
  ASSERT_GT(head_packets, 6u);
  const auto damaged = [&](const char* name, MediaCopyChanges changes) {
    const fs::path path = dir_ / name;
    copy_media_file(out_, path, changes);
    return path;
  };
  MediaCopyChanges flipped;  // one byte of a copied packet
  flipped.packet = [&](int, std::size_t index, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    // Flips a single bit in the middle of the tail's fourth packet. Its size stays the same, so a
    // check of counts or sizes would miss it.
    if (index == head_packets + 3) out[out.size() / 2] ^= 0x20;
    return out;
  };
  MediaCopyChanges neighbour;  // a re-encoded picture replaced by the one after it
  std::vector<std::uint8_t> next_bytes;
  neighbour.packet = [&](int, std::size_t index, std::span<const std::uint8_t> bytes) {
    if (index == 3) {
      next_bytes = probe_video_packet_bytes(head_)[4];
      return next_bytes;
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  MediaCopyChanges missing;  // a copied picture left out
  // Drops the tail's seventh packet, so the packets after it move up by one place.
  missing.keep = [&](int, std::size_t index) { return index != head_packets + 6; };
  // The seam one picture earlier: the head short of its last packet joined to the tail.
  const fs::path short_head = dir_ / "short-head.mkv";
  // The result is a properly made join, but of the wrong pieces: it is audited against the full
  // head, whose last packet it lacks, and so is one packet short of frames_.
  ASSERT_NO_FATAL_FAILURE(copy_head(head_, static_cast<int>(head_packets - 1), short_head));
  const fs::path moved = dir_ / "moved.mkv";
  ASSERT_EQ(boundary::join_mkv_video_segments(short_head.string(), tail_.string(), moved.string(), 0, 1, false, {})
                .find("\"error\""),
            std::string::npos);

  struct Case {
    const char* name;
    fs::path output;
    bool passes;
  };
  // The damaged files are written while this table is built, each from the intact join, so one
  // damage does not carry over into the next.
  const Case cases[] = {
      {"intact", out_, true},
      {"flipped byte in a copied packet", damaged("flipped.mkv", flipped), false},
      {"re-encoded picture replaced by its neighbour", damaged("neighbour.mkv", neighbour), false},
      {"missing picture", damaged("missing.mkv", missing), false},
      {"moved seam", moved, false},
  };
  for (const Case& c : cases) {
    for (const boundary::JoinPictures pictures :
         {boundary::JoinPictures::decoded, boundary::JoinPictures::by_output_audit}) {
      const std::string report = veltrane::core::to_json(boundary::validate_mkv_join_outcome(
          head_.string(), tail_.string(), c.output.string(), frames_, pictures));
      // The two modes differ in decoding alone: the verdict and the complete payload audit are
      // expected to be the same in both.
      const bool decoded = pictures == boundary::JoinPictures::decoded;
      EXPECT_EQ(field(report, "status"), c.passes ? "PASSED" : "FAILED VALIDATION") << c.name << ' ' << report;
      EXPECT_EQ(field(report, "payload_audit"), "complete") << c.name;
      EXPECT_EQ(field(report, "decode_scope"), decoded ? "complete" : "output-audit") << c.name;
      if (!decoded) {
        EXPECT_EQ(field(report, "decoded_frames"), "0") << c.name;
        // Handed the output's packets by a reader of its own, the audit says the same.
        EXPECT_EQ(veltrane::core::to_json(audit_handed_packets(c.output, frames_)), report) << c.name;
      }
    }
  }
}

// Frames 3 to 11 are re-encoded and 12 onwards copied. Decode time rules do not fail HEVC, so the
// presentation mismatch count is checked here as well.
TEST_F(JoinValidation, ClosedGopHevcJoinPasses) {
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 36;
  options.b_frames = 2;
  ASSERT_NO_FATAL_FAILURE(join_boundary_head(options, 3, 12));
  const std::string report = validate(out_, frames_);
  expect_passed_complete(report, frames_);
  EXPECT_EQ(field(report, "hevc_presentation_mismatches"), "0");
}

// Past some length the default audit no longer compares each packet: it checks the packet count
// and decodes a window around the seam. This test holds that shortened form next to the full
// comparison.
TEST_F(JoinValidation, LongJoinCountsPacketsAndDecodesAWindow) {
  ClipOptions options;
  options.frames = 1200;
  // A key picture every 50 frames makes frame 600 one, as copy_tail needs.
  options.gop = 50;
  make_test_clip(source_, options);
  // Here the head is copied from the source too, so join() is called directly instead of through
  // join_boundary_head.
  ASSERT_NO_FATAL_FAILURE(copy_head(source_, 600, head_));
  ASSERT_NO_FATAL_FAILURE(copy_tail(source_, 600, tail_, dir_.path()));
  ASSERT_NO_FATAL_FAILURE(join());
  ASSERT_EQ(frames_, 1200u);
  std::string report = validate(out_, 1200);
  EXPECT_EQ(field(report, "status"), "PASSED") << report;
  EXPECT_EQ(field(report, "payload_audit"), "streaming-construction-and-packet-count");
  EXPECT_EQ(field(report, "decode_scope"), "join-window");
  // The window is bounded on both sides: at most 512 pictures, so the cost stays limited, and at
  // least 129, so it cannot shrink to almost nothing unnoticed.
  EXPECT_LE(std::stoull(field(report, "decoded_frames")), 512u);
  EXPECT_GE(std::stoull(field(report, "decoded_frames")), 129u);
  // Left to the output's audit, a long join's packets are all compared, none decoded.
  report = veltrane::core::to_json(boundary::validate_mkv_join_outcome(
      head_.string(), tail_.string(), out_.string(), 1200, boundary::JoinPictures::by_output_audit));
  EXPECT_EQ(field(report, "status"), "PASSED") << report;
  EXPECT_EQ(field(report, "payload_audit"), "complete");
  EXPECT_EQ(field(report, "decoded_frames"), "0");

  // Ten packets short: the window still decodes, the packet count does not match.
  const fs::path short_output = dir_ / "short.mkv";
  copy_head(out_, 1190, short_output);
  report = validate(short_output, 1200);
  EXPECT_EQ(field(report, "status"), "FAILED VALIDATION") << report;
  // Ten missing packets give one mismatch, because this mode compares the total count and not
  // packet by packet.
  EXPECT_EQ(field(report, "replacement_payload_mismatches"), "1");
  report = veltrane::core::to_json(boundary::validate_mkv_join_outcome(
      head_.string(), tail_.string(), short_output.string(), 1200, boundary::JoinPictures::by_output_audit));
  EXPECT_EQ(field(report, "status"), "FAILED VALIDATION") << report;
}

// Input that cannot be audited gives an error object instead of a report with a status. An
// unreadable tail and a missing output share one message, while a file that opens but has no video
// stream gets its own. The head also stands in as tail or output where that role is not the one
// being tested.
TEST_F(JoinValidation, FilesThatDoNotOpenOrHoldNoVideo) {
  const fs::path text = dir_.write("notes.mkv", "not a video");
  ClipOptions options;
  options.frames = 12;
  make_test_clip(head_, options);
  ClipOptions audio;
  audio.video = VideoCodec::none;
  AudioTrack pcm;
  pcm.codec = AudioCodec::pcm;
  audio.audio = {pcm};
  const fs::path audio_only = dir_ / "audio.mkv";
  make_test_clip(audio_only, audio);
  EXPECT_EQ(boundary::validate_mkv_join(head_.string(), text.string(), head_.string(), 12),
            "{\"error\":\"join validation input open failed\"}");
  EXPECT_EQ(boundary::validate_mkv_join(head_.string(), head_.string(), (dir_ / "missing.mkv").string(), 12),
            "{\"error\":\"join validation input open failed\"}");
  EXPECT_EQ(boundary::validate_mkv_join(head_.string(), audio_only.string(), head_.string(), 12),
            "{\"error\":\"join validation video stream not found\"}");
}

}  // namespace
