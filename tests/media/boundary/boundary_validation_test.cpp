// The boundary audit against outputs of the boundary re-encode and files made
// here: what passes, every way the verdict fails, the sampled scope for long
// ranges and the bare error objects.
#include "media/boundary/boundary_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "cli/boundary_format_fixture.h"
#include "media/boundary/boundary_encode.h"
#include "media/boundary/first_picture_probe.h"
#include "media/boundary/picture_check.h"
#include "media/boundary/segment_join.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace {

namespace fs = std::filesystem;
using veltrane::media::boundary::validate_mkv_boundary;
using namespace veltrane::test;
using veltrane::media::ffmpeg::FrameHandle;

class BoundaryValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    veltrane::media::ffmpeg::configure_ffmpeg_logging();
    ::setenv("LOCALAPPDATA", (dir_ / "cache").c_str(), 1);
  }

  fs::path clip(const char* name, VideoCodec codec, int frames, int b_frames = 2,
                ClipOptions::Fields fields = ClipOptions::Fields::progressive) {
    ClipOptions options;
    options.video = codec;
    options.frames = frames;
    options.b_frames = b_frames;
    options.fields = fields;
    const fs::path path = dir_ / name;
    make_test_clip(path, options);
    return path;
  }

  // Display frames [13, 29) of `source` re-encoded: 16 pictures.
  fs::path boundary_of(const fs::path& source) {
    const fs::path output = dir_ / (source.stem().string() + "-boundary.mkv");
    const std::string report =
        veltrane::media::boundary::encode_mkv_boundary(source.string(), output.string(), 13, 29, {}, {}, false, false);
    if (report.find("\"error\"") != std::string::npos) throw std::runtime_error(report);
    return output;
  }

  const ScratchFolder dir_;
};

struct Verdict {
  const char* name;
  fs::path source;
  fs::path output;
  std::uint64_t expected;
  const char* status;
  std::int64_t packets;
  std::int64_t decoded;
  const char* scope;
  bool first_key;
  bool codec_match;
  bool color_match;
  const char* source_fields = "progressive";
  const char* output_fields = "progressive";
};

TEST_F(BoundaryValidation, VerdictsOnBoundaryOutputsAndOtherFiles) {
  const fs::path h264 = clip("h264.mkv", VideoCodec::h264, 40);
  const fs::path hevc = clip("hevc.mkv", VideoCodec::hevc, 40);
  const fs::path h264_boundary = boundary_of(h264);
  const fs::path hevc_boundary = boundary_of(hevc);
  const fs::path keyless = dir_ / "keyless.mkv";
  MediaCopyChanges drop_first;
  drop_first.keep = [](int, std::size_t packet) { return packet != 0; };
  copy_media_file(h264_boundary, keyless, drop_first);
  const fs::path yuv422 = dir_ / "yuv422p10le.mkv";
  const fs::path yuv444 = dir_ / "yuv444p.mkv";
  ASSERT_EQ(veltrane::cli::write_boundary_format_fixture(yuv422.string(), "hevc", "yuv422p10le", "bt709", false, 12),
            0);
  ASSERT_EQ(veltrane::cli::write_boundary_format_fixture(yuv444.string(), "hevc", "yuv444p", "bt709", false, 12), 0);
  const fs::path long_clip = clip("long.mkv", VideoCodec::h264, 300, 0);
  const fs::path short_clip = clip("short.mkv", VideoCodec::h264, 200, 0);
  const fs::path interlaced = clip("interlaced.mkv", VideoCodec::h264, 40, 2, ClipOptions::Fields::bottom_first);
  const fs::path interlaced_boundary = boundary_of(interlaced);

  const Verdict cases[] = {
      {"h264 boundary", h264, h264_boundary, 16, "PASSED", 16, 16, "complete", true, true, true},
      {"hevc boundary", hevc, hevc_boundary, 16, "PASSED", 16, 16, "complete", true, true, true},
      // One picture more than expected would shift everything after it.
      {"h264 one extra picture", h264, h264_boundary, 15, "FAILED VALIDATION", 16, 16, "complete", true, true, true},
      {"hevc one extra picture", hevc, hevc_boundary, 15, "FAILED VALIDATION", 16, 16, "complete", true, true, true},
      {"one picture missing", h264, h264_boundary, 17, "FAILED VALIDATION", 16, 16, "complete", true, true, true},
      // Reordered HEVC in Matroska: decode timestamps are the demuxer's guesses.
      {"hevc with B-frames", hevc, hevc, 40, "PASSED", 40, 40, "complete", true, true, true},
      {"another codec", hevc, h264_boundary, 16, "FAILED VALIDATION", 16, 16, "complete", true, false, false},
      {"another pixel format", yuv422, yuv444, 12, "FAILED VALIDATION", 12, 12, "complete", true, true, false},
      // Without its key picture nothing of the segment decodes.
      {"first packet not a key packet", h264, keyless, 15, "FAILED VALIDATION", 15, 0, "complete", false, true,
       true, "progressive", "unknown"},
      {"long range sampled", long_clip, long_clip, 600, "PASSED", 300, 256, "boundary-sample", true, true, true},
      {"long range too short to sample", short_clip, short_clip, 600, "FAILED VALIDATION", 200, 200,
       "boundary-sample", true, true, true},
      {"interlaced boundary", interlaced, interlaced_boundary, 16, "PASSED", 16, 16, "complete", true, true, true,
       "bb", "bb"},
      // Progressive pictures joined into interlaced ones comb.
      {"progressive pictures for interlaced ones", interlaced, h264_boundary, 16, "FAILED VALIDATION", 16, 16,
       "complete", true, true, true, "bb", "progressive"},
      {"interlaced pictures for progressive ones", h264, interlaced_boundary, 16, "FAILED VALIDATION", 16, 16,
       "complete", true, true, true, "progressive", "bb"},
  };
  for (const Verdict& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = validate_mkv_boundary(c.source.string(), c.output.string(), c.expected);
    const JsonValue report = parse_json_or_throw(text);
    EXPECT_EQ(report.members.front().first, "schema");
    EXPECT_EQ(report["schema"].text, "boundary-validation-report-v1");
    EXPECT_EQ(report["status"].text, c.status) << text;
    EXPECT_EQ(report["expected_frames"].integer(), static_cast<std::int64_t>(c.expected));
    EXPECT_EQ(report["packets"].integer(), c.packets);
    EXPECT_EQ(report["decoded_frames"].integer(), c.decoded);
    EXPECT_EQ(report["decode_scope"].text, c.scope);
    EXPECT_EQ(report["first_packet_keyframe"].boolean, c.first_key);
    EXPECT_EQ(report["codec_match"].boolean, c.codec_match);
    EXPECT_EQ(report["color_match"].boolean, c.color_match);
    EXPECT_EQ(report["source_field_order"].text, c.source_fields);
    EXPECT_EQ(report["output_field_order"].text, c.output_fields);
    // No decoded picture, no field order to compare.
    EXPECT_EQ(report["field_order_match"].boolean,
              std::string(c.output_fields) == "unknown" || std::string(c.source_fields) == c.output_fields);
    EXPECT_EQ(report["timing_violations"].integer(), 0) << text;
  }
}

// The pictures themselves: a re-encoded picture with four payload bytes
// flipped still decodes, to a damaged picture, and two pictures swapped keep
// every count; both fail, naming the output pictures. With the re-encoded
// pictures named (as the exports do) only those are compared; without, the
// first picture places the output in the source.
TEST_F(BoundaryValidation, ReencodedPicturesShowTheirSourcePictures) {
  using veltrane::media::boundary::ReencodedPictures;
  // Without B pictures the packets come in display order: packet 6 is picture 6.
  ClipOptions options;
  options.width = 160;
  options.height = 120;
  options.frames = 40;
  const fs::path source = dir_ / "plain.mkv";
  make_test_clip(source, options);
  const fs::path boundary = boundary_of(source);
  const fs::path damaged = dir_ / "damaged.mkv";
  MediaCopyChanges flip;
  flip.packet = [](int, std::size_t packet, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> changed(bytes.begin(), bytes.end());
    if (packet == 6) {
      for (std::size_t i = changed.size() / 2; i < changed.size() / 2 + 4 && i < changed.size(); ++i)
        changed[i] ^= 0xff;
    }
    return changed;
  };
  copy_media_file(boundary, damaged, flip);
  // Source frames 13 to 28 with 18 and 19 swapped (output pictures 5 and 6),
  // coded with the boundary's codec settings.
  const fs::path swapped = dir_ / "swapped.mkv";
  const ProgramRun made = run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", source.string(), "-vf",
       "trim=start_frame=13:end_frame=29,setpts=PTS-STARTPTS,shuffleframes=0 1 2 3 4 6 5 7 8 9 10 11 12 13 14 15",
       "-c:v", "libx264", "-crf", "12", "-bf", "0", "-pix_fmt", "yuv420p", swapped.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  struct Case {
    const char* name;
    const fs::path& output;
    std::optional<std::vector<ReencodedPictures>> reencoded;
    bool passed;
    std::int64_t compared;
    std::int64_t mismatches;      // at least
    std::int64_t first_mismatch;  // -1 for none
  };
  const Case cases[] = {
      {"clean, placed by its pixels", boundary, std::nullopt, true, 16, 0, -1},
      {"clean, pictures named", boundary, std::vector<ReencodedPictures>{{0, 13, 16}}, true, 16, 0, -1},
      {"only the named pictures compared", boundary, std::vector<ReencodedPictures>{{3, 16, 5}}, true, 5, 0, -1},
      {"damaged, placed by its pixels", damaged, std::nullopt, false, 16, 1, 6},
      {"damaged, pictures named", damaged, std::vector<ReencodedPictures>{{0, 13, 16}}, false, 16, 1, 6},
      {"damaged picture not among the named", damaged, std::vector<ReencodedPictures>{{0, 13, 6}}, true, 6, 0, -1},
      {"two pictures swapped", swapped, std::nullopt, false, 16, 2, 5},
      {"named one frame late", boundary, std::vector<ReencodedPictures>{{0, 14, 16}}, false, 16, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = veltrane::core::to_json(veltrane::media::boundary::validate_mkv_boundary_outcome(
        source.string(), c.output.string(), 16, nullptr, c.reencoded ? &*c.reencoded : nullptr));
    const JsonValue report = parse_json_or_throw(text);
    EXPECT_EQ(report["schema"].text, "boundary-validation-report-v1");
    EXPECT_EQ(report["decoded_frames"].integer(), 16) << text;
    EXPECT_EQ(report["status"].text, c.passed ? "PASSED" : "FAILED VALIDATION") << text;
    EXPECT_EQ(report["pictures_match"].boolean, c.passed) << text;
    EXPECT_EQ(report["compared_pictures"].integer(), c.compared) << text;
    EXPECT_EQ(report["picture_mismatches"].integer() == 0, c.mismatches == 0) << text;
    EXPECT_GE(report["picture_mismatches"].integer(), c.mismatches) << text;
    if (c.first_mismatch < 0) {
      EXPECT_EQ(report["first_mismatched_picture"].kind, JsonValue::Kind::null) << text;
    } else {
      EXPECT_EQ(report["first_mismatched_picture"].integer(), c.first_mismatch) << text;
    }
  }
}

// With the pieces named, a head re-encoded before copied pictures is audited
// from its packets and the windows where decoder state changes: the long
// copied stretch between is not decoded, and a picture replaced by its
// neighbour, a damaged or missing picture and a seam one picture off still fail.
TEST_F(BoundaryValidation, PiecesNamedDecodeOnlyTheirWindows) {
  using veltrane::media::boundary::ReencodedPictures;
  using veltrane::media::index::PlannedPiece;
  ClipOptions options;
  options.width = 160;
  options.height = 120;
  options.frames = 200;
  options.gop = 25;
  options.b_frames = 0;  // packet n is picture n
  const fs::path source = dir_ / "long.mkv";
  make_test_clip(source, options);
  // Source frames [13, 25) re-encoded (or [14, 26): the seam a picture off),
  // then the copied frames from the key picture at 25 on.
  // With `order`, the head's pictures coded in that order instead.
  const auto joined = [&](const char* name, int first, const char* order = nullptr) {
    const fs::path head = dir_ / (std::string(name) + "-head.mkv");
    if (order == nullptr) {
      const std::string encoded = veltrane::media::boundary::encode_mkv_boundary(
          source.string(), head.string(), first, first + 12, {}, {}, false, false);
      if (encoded.find("\"error\"") != std::string::npos) throw std::runtime_error(encoded);
    } else {
      const ProgramRun made = run_program(
          {"ffmpeg", "-nostdin", "-v", "error", "-i", source.string(), "-an", "-vf",
           "trim=start_frame=" + std::to_string(first) + ":end_frame=" + std::to_string(first + 12) +
               ",setpts=PTS-STARTPTS,shuffleframes=" + order,
           "-c:v", "libx264", "-crf", "12", "-bf", "0", "-pix_fmt", "yuv420p", head.string()});
      if (made.exit_code != 0) throw std::runtime_error(made.err);
    }
    const ProgramRun run =
        run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", source.string(), "-map", "0:v", "-c", "copy", "-f",
                     "segment", "-segment_frames", "25", "-reset_timestamps", "1", (dir_ / "piece%d.mkv").string()});
    if (run.exit_code != 0) throw std::runtime_error(run.err);
    const fs::path output = dir_ / (std::string(name) + ".mkv");
    const std::string join = veltrane::media::boundary::join_mkv_video_segments(
        head.string(), (dir_ / "piece1.mkv").string(), output.string(), 0, 1, false, {});
    if (join.find("\"error\"") != std::string::npos) throw std::runtime_error(join);
    return output;
  };
  const fs::path right = joined("right", 13);
  const fs::path moved = joined("moved", 14);
  const fs::path neighbour = joined("neighbour", 13, "0 1 2 3 4 6 6 7 8 9 10 11");
  const auto changed = [&](const char* name, MediaCopyChanges changes) {
    const fs::path path = dir_ / name;
    copy_media_file(right, path, changes);
    return path;
  };
  const std::vector<std::vector<std::uint8_t>> packets = probe_video_packet_bytes(right);
  ASSERT_EQ(packets.size(), 187u);
  MediaCopyChanges flipped;
  flipped.packet = [](int, std::size_t packet, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    if (packet == 6) {
      for (std::size_t i = out.size() / 2; i < out.size() / 2 + 4 && i < out.size(); ++i) out[i] ^= 0xff;
    }
    return out;
  };
  MediaCopyChanges missing;
  missing.keep = [](int, std::size_t packet) { return packet != 100; };

  const std::vector<ReencodedPictures> reencoded{{0, 13, 12}};
  const std::vector<PlannedPiece> pieces{{0, 12, false}, {12, 187, true}};
  struct Case {
    const char* name;
    fs::path output;
    bool passed;
  };
  const Case cases[] = {
      {"right", right, true},
      {"re-encoded picture replaced by its neighbour", neighbour, false},
      {"re-encoded picture damaged", changed("flipped.mkv", flipped), false},
      {"copied picture missing", changed("missing.mkv", missing), false},
      {"seam a picture off", moved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = veltrane::core::to_json(veltrane::media::boundary::validate_mkv_boundary_outcome(
        source.string(), c.output.string(), 187, nullptr, &reencoded, &pieces));
    const JsonValue report = parse_json_or_throw(text);
    EXPECT_EQ(report["status"].text, c.passed ? "PASSED" : "FAILED VALIDATION") << text;
    EXPECT_EQ(report["decode_scope"].text, "seam-windows") << text;
    EXPECT_LT(report["decoded_frames"].integer(), 120) << text;
  }
}

// Right boundary outputs at many offsets of one test-pattern source pass,
// placed by their first picture and with their pictures named alike, and so
// does a coarse re-encode; wrong or damaged pictures fail either way. The pattern's fixed bars make every picture score
// above the floor against every other, so a placement that settles for the
// first close picture compares the output with strangers.
class BoundaryValidationOffsets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    const ProgramRun made = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
         "-i", "sine=frequency=440:sample_rate=48000", "-t", "10", "-map", "0:v", "-map", "1:a", "-c:v", "libx264",
         "-preset", "veryfast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "2", "-pix_fmt",
         "yuv420p", "-threads", "1", "-c:a", "aac", (*folder_ / "pattern.mkv").string()});
    if (made.exit_code != 0) throw std::runtime_error(made.err);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    veltrane::media::ffmpeg::configure_ffmpeg_logging();
    ::setenv("LOCALAPPDATA", (*folder_ / "cache").c_str(), 1);
  }

  static fs::path source() { return *folder_ / "pattern.mkv"; }

  static fs::path boundary(std::uint64_t first, std::uint64_t end) {
    const fs::path output = *folder_ / ("boundary-" + std::to_string(first) + "-" + std::to_string(end) + ".mkv");
    const std::string report = veltrane::media::boundary::encode_mkv_boundary(source().string(), output.string(),
                                                                              first, end, {}, {}, false, false);
    if (report.find("\"error\"") != std::string::npos) throw std::runtime_error(report);
    return output;
  }

  // Source pictures through `filters`, coded as a boundary is (or at `crf`, with B pictures).
  static fs::path coded(const char* name, const std::string& filters, const char* crf = nullptr) {
    const fs::path output = *folder_ / name;
    const ProgramRun made = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", source().string(), "-an", "-vf",
                                         filters, "-c:v", "libx264", "-crf", crf != nullptr ? crf : "12", "-bf",
                                         crf != nullptr ? "2" : "0", "-pix_fmt", "yuv420p", "-threads", "1",
                                         output.string()});
    if (made.exit_code != 0) throw std::runtime_error(made.err);
    return output;
  }

  // Source frames [30, 70) with output pictures `a` and `b` swapped.
  static fs::path swapped(const char* name, int a, int b) {
    std::string order;
    for (int picture = 0; picture < 40; ++picture)
      order += (order.empty() ? "" : " ") + std::to_string(picture == a ? b : picture == b ? a : picture);
    return coded(name, "trim=start_frame=30:end_frame=70,setpts=PTS-STARTPTS,shuffleframes=" + order);
  }

  static inline ScratchFolder* folder_ = nullptr;
};

TEST_F(BoundaryValidationOffsets, RightOutputsPassAndWrongPicturesFail) {
  using veltrane::media::boundary::ReencodedPictures;
  struct Case {
    std::string name;
    fs::path output;
    std::uint64_t first;  // the source frame of output picture 0
    std::uint64_t frames;
    std::int64_t located_mismatch;  // the first mismatched picture, placed by its pixels; -1 for none
    std::int64_t named_mismatch;    // the same, the pictures named
  };
  std::vector<Case> cases;
  for (const auto& [first, end] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 40}, {10, 50}, {30, 50}, {30, 60}, {30, 70}, {52, 92}, {77, 117}, {100, 140}, {210, 250}, {249, 250}}) {
    cases.push_back({"right [" + std::to_string(first) + "," + std::to_string(end) + ")", boundary(first, end), first,
                     end - first, -1, -1});
  }
  cases.push_back({"pictures 10 and 11 swapped", swapped("swapped.mkv", 10, 11), 30, 40, 10, 10});
  // Placed by its first picture, frame 31: picture 1 (frame 30, compared in
  // the place of 32) scores about as a neighbour does; from picture 2 on
  // every picture is one late.
  cases.push_back({"pictures 0 and 1 swapped", swapped("swapped-first.mkv", 0, 1), 30, 40, 2, 0});
  cases.push_back({"picture 20 changed",
                   coded("changed.mkv",
                         "trim=start_frame=30:end_frame=70,setpts=PTS-STARTPTS,"
                         "drawbox=x=0:y=0:w=160:h=120:color=black:t=fill:enable=eq(n\\,20)"),
                   30, 40, 20, 20});
  // Four bytes flipped amid the sixth packet after the key packet, a picture
  // no other refers to: it decodes without a flag, some 16 dB below the
  // pictures around it and far above the floor.
  const fs::path damaged = *folder_ / "damaged.mkv";
  MediaCopyChanges flip;
  flip.packet = [](int stream, std::size_t packet, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> changed(bytes.begin(), bytes.end());
    if (stream == 0 && packet == 6) {
      for (std::size_t i = changed.size() / 2; i < changed.size() / 2 + 4 && i < changed.size(); ++i)
        changed[i] ^= 0xff;
    }
    return changed;
  };
  copy_media_file(boundary(30, 70), damaged, flip);
  cases.push_back({"a re-encoded picture damaged", damaged, 30, 40, 5, 5});
  // Every picture coarse alike (about 25 dB), B pictures among them: no picture falls from its run.
  cases.push_back({"uniformly low-rate re-encode",
                   coded("low-rate.mkv", "trim=start_frame=30:end_frame=70,setpts=PTS-STARTPTS", "51"), 30, 40, -1,
                   -1});
  // Source frames [30, 71) without frame 50: the right count, every picture from 20 on one late.
  cases.push_back({"picture 20 missing",
                   coded("missing.mkv", "select=between(n\\,30\\,70)*not(eq(n\\,50)),setpts=N/25/TB"), 30, 40, 20,
                   20});

  for (const Case& c : cases) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(c.name + (named ? ", pictures named" : ", placed by its pixels"));
      const std::vector<ReencodedPictures> all{{0, c.first, c.frames}};
      const std::string text = veltrane::core::to_json(veltrane::media::boundary::validate_mkv_boundary_outcome(
          source().string(), c.output.string(), c.frames, nullptr, named ? &all : nullptr));
      const JsonValue report = parse_json_or_throw(text);
      const std::int64_t mismatch = named ? c.named_mismatch : c.located_mismatch;
      EXPECT_EQ(report["status"].text, mismatch < 0 ? "PASSED" : "FAILED VALIDATION") << text;
      EXPECT_EQ(report["decoded_frames"].integer(), static_cast<std::int64_t>(c.frames)) << text;
      EXPECT_EQ(report["compared_pictures"].integer(), static_cast<std::int64_t>(c.frames)) << text;
      if (mismatch < 0) {
        EXPECT_EQ(report["first_mismatched_picture"].kind, JsonValue::Kind::null) << text;
      } else {
        EXPECT_EQ(report["first_mismatched_picture"].integer(), mismatch) << text;
      }
    }
  }
}

// The weighing of a picture against its run: a fall alone fails, a change of
// scene that moves every picture after it does not, nor do the pictures too
// near an end of the run to tell or a lossless run's.
TEST(ReencodedPictureRun, OnlyAPictureAloneInItsFallFails) {
  constexpr double lossless = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> psnr;
    std::vector<std::size_t> below;
  };
  const Case cases[] = {
      {"steady", {44, 43, 45, 44, 43, 44, 45, 44}, {}},
      {"one picture fallen", {44, 43, 45, 44, 43, 29, 45, 44, 43, 44}, {5}},
      {"the third picture fallen", {44, 43, 29, 44, 45, 44}, {2}},
      {"two pictures at either end not weighed", {30, 29, 44, 45, 44, 43, 29, 30}, {}},
      {"a fall of less than the margin", {44, 43, 45, 44, 33, 44, 45, 44}, {}},
      {"a change of scene", {48, 49, 48, 49, 33, 34, 33, 34, 33}, {}},
      {"too short to weigh", {44, 29}, {}},
      {"lossless with one near-lossless picture", {lossless, lossless, 45, lossless, lossless}, {}},
      {"lossless with one damaged picture", {lossless, lossless, 30, lossless, lossless}, {2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(veltrane::media::boundary::pictures_below_their_run(c.psnr), c.below) << c.name;
  }
}

// The PSNR of planes of every depth against the sum of squares taken wide:
// the largest differences a depth allows, a plane whose size is no multiple
// of the blocks summed at once, equal planes and planes that cannot compare.
TEST(LumaPsnr, MatchesTheSquaresSummedWide) {
  using veltrane::media::boundary::LumaPlane;
  const auto plane = [](int width, int height, int depth, auto sample) {
    LumaPlane luma{width, height, depth, {}};
    for (int i = 0; i < width * height; ++i) luma.samples.push_back(static_cast<std::uint16_t>(sample(i)));
    return luma;
  };
  const auto reference = [](const LumaPlane& a, const LumaPlane& b) {
    long double squared = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
      const long double difference = static_cast<long double>(a.samples[i]) - b.samples[i];
      squared += difference * difference;
    }
    const long double peak = static_cast<long double>((1u << a.depth) - 1u);
    return static_cast<double>(10.0L * std::log10(peak * peak / (squared / a.samples.size())));
  };
  for (const int depth : {8, 10, 12, 16}) {
    SCOPED_TRACE(depth);
    const int peak = (1 << depth) - 1;
    // 1920x1080 luma and an odd size that leaves a tail past the last whole block.
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{33, 17}}) {
      const LumaPlane black = plane(width, height, depth, [](int) { return 0; });
      const LumaPlane white = plane(width, height, depth, [peak](int) { return peak; });
      const LumaPlane ramp = plane(width, height, depth, [peak](int i) { return (i * 7919LL) % (peak + 1); });
      const LumaPlane other = plane(width, height, depth, [peak](int i) { return (i * 104729LL + 13) % (peak + 1); });
      EXPECT_NEAR(veltrane::media::boundary::luma_psnr(black, white), 0.0, 1e-9);
      EXPECT_NEAR(veltrane::media::boundary::luma_psnr(white, black), 0.0, 1e-9);
      EXPECT_NEAR(veltrane::media::boundary::luma_psnr(ramp, other), reference(ramp, other), 1e-9);
      EXPECT_NEAR(veltrane::media::boundary::luma_psnr(other, ramp), reference(ramp, other), 1e-9);
      EXPECT_EQ(veltrane::media::boundary::luma_psnr(ramp, ramp), std::numeric_limits<double>::infinity());
    }
  }
  const LumaPlane small = plane(4, 4, 8, [](int) { return 1; });
  EXPECT_TRUE(std::isnan(veltrane::media::boundary::luma_psnr(small, plane(4, 4, 10, [](int) { return 1; }))));
  EXPECT_TRUE(std::isnan(veltrane::media::boundary::luma_psnr(small, plane(4, 2, 8, [](int) { return 1; }))));
}

// Broadcast sources mix progressive and interlaced pictures, so against such
// a source only the opposite field order counts; a uniform source wants its
// own coding in every picture.
TEST(FieldCoding, PicturesDifferFromTheSourcesCoding) {
  using veltrane::media::boundary::SourceFieldCoding;
  struct Case {
    SourceFieldCoding source;
    int interlaced, top_first;
    bool differs;
  };
  const Case cases[] = {
      {{AV_FIELD_TT, true}, 1, 1, false},          {{AV_FIELD_TT, true}, 1, 0, true},
      {{AV_FIELD_TT, true}, 0, 0, true},           {{AV_FIELD_BB, false}, 0, 1, false},
      {{AV_FIELD_BB, false}, 1, 1, true},          {{AV_FIELD_PROGRESSIVE, true}, 1, 1, true},
      {{AV_FIELD_PROGRESSIVE, true}, 0, 1, false}, {{AV_FIELD_UNKNOWN, true}, 1, 0, false},
  };
  const FrameHandle picture(av_frame_alloc());
  for (const Case& c : cases) {
    picture->interlaced_frame = c.interlaced;
    picture->top_field_first = c.top_first;
    EXPECT_EQ(veltrane::media::boundary::field_coding_differs(c.source, *picture), c.differs)
        << veltrane::media::boundary::field_order_name(c.source.order) << " uniform " << c.source.uniform << " picture "
        << c.interlaced << c.top_first;
  }
}

TEST_F(BoundaryValidation, UnusableFilesGiveBareErrors) {
  const fs::path video = clip("video.mkv", VideoCodec::h264, 10);
  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  AudioTrack pcm;
  pcm.codec = AudioCodec::pcm;
  audio_only.audio = {pcm};
  const fs::path audio = dir_ / "audio.mkv";
  make_test_clip(audio, audio_only);
  const fs::path missing = dir_ / "missing.mkv";
  const fs::path not_media = dir_.write("notes.mkv", "not a media file\n");
  struct Case {
    const fs::path& source;
    const fs::path& output;
    const char* text;
  };
  const Case cases[] = {
      {missing, video, "{\"error\":\"boundary source or output open failed\"}"},
      {video, missing, "{\"error\":\"boundary source or output open failed\"}"},
      {video, not_media, "{\"error\":\"boundary source or output open failed\"}"},
      {video, audio, "{\"error\":\"boundary video stream not found\"}"},
      {audio, video, "{\"error\":\"boundary video stream not found\"}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validate_mkv_boundary(c.source.string(), c.output.string(), 10), c.text)
        << c.source << " " << c.output;
}

}  // namespace
