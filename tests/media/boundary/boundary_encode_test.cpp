// The boundary re-encode against sources made here: pictures checked by
// FFmpeg's psnr filter against the source frames, timestamps and packets by
// ffprobe, the failure texts, and what a failed run leaves on disk.
#include "media/boundary/boundary_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include "cli/boundary_format_fixture.h"
#include "cli/main10_test_mkv.h"
#include "core/json_text.h"
#include "media/boundary/boundary_codec_sizing.h"
#include "media/boundary/boundary_encode_reports.h"
#include "media/boundary/boundary_validation.h"
#include "media/boundary/hdr10_probe.h"
#include "tests/media/boundary/psnr_check.h"
#include "media/boundary/hdr_sequence_reports.h"
#include "tests/support/json_document.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace {

namespace fs = std::filesystem;
using veltrane::media::boundary::encode_mkv_boundary;
using veltrane::media::boundary::VideoFadeRange;
using namespace veltrane::test;

// An absent key comes back as "<missing>", a text no expected value here equals, so the caller's
// comparison fails with a readable message instead of the test reading an empty optional.
std::string field(const std::string& text, const char* key) {
  return veltrane::core::json_field(text, key).value_or("<missing>");
}

// Packets are stored in decode order, which differs from display order once B pictures are used.
// Sorting a private copy gives display order: 0.0, 0.12, 0.04 seconds become 0, 40, 120. Rounding
// to whole milliseconds lets the tests compare the times for equality.
std::vector<long long> milliseconds(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  std::vector<long long> result;
  for (double value : seconds) result.push_back(std::llround(value * 1000.0));
  return result;
}

// GoogleTest builds a fresh fixture object for each test, so each one starts with two new scratch
// folders. Most tests go through encode(); those that need a fade, a progress callback or a path
// given as text call encode_mkv_boundary directly.
class BoundaryEncode : public ::testing::Test {
 protected:
  // The caches live apart, so the media folder holds only what a test makes.
  void SetUp() override { ::setenv("LOCALAPPDATA", data_.path().c_str(), 1); }
  // Environment variables outlive the fixture object, and a fatal assertion leaves a test early.
  // Clearing the hook here keeps it from reaching the next test in the same process, and
  // ReportTextsHoldTheirFieldsInOrder relies on this, as it sets the hook without unsetting it.
  void TearDown() override { ::unsetenv("VELTRANE_TEST_BOUNDARY_EXCEPTION"); }
  // Re-encodes the half-open display range [first, end) with no progress callback, no fade and
  // both trailing flags off. Success and failure both come back as JSON text, told apart by
  // "schema", so callers check that field before they trust the others.
  std::string encode(const fs::path& source, const fs::path& output, std::uint64_t first, std::uint64_t end) {
    return encode_mkv_boundary(source.string(), output.string(), first, end, {}, VideoFadeRange{}, false, false);
  }
  // Holds the sources and outputs. The failure test compares this folder's entries before and
  // after a run, so anything else written here would look like a leftover.
  const ScratchFolder dir_;
  const ScratchFolder data_;
};

// One source clip and range with what the report and the output must show. The extension selects
// the source's container only; the output is Matroska in each case.
struct CodecCase {
  const char* name;
  VideoCodec codec;
  const char* extension;
  int b_frames;
  bool closed_gop;
  std::uint64_t first;  // off a key picture
  // Exclusive, so end - first is the number of pictures: 530 to 555 gives 25, and 526 to 527 gives
  // one.
  std::uint64_t end;
  const char* codec_name;
  const char* mapping;
  double min_psnr = 30.0;  // a one-picture shift scores about 24 dB on these moving gradients
};

TEST_F(BoundaryEncode, PicturesAndTimestampsMatchTheSourceRange) {
  const CodecCase cases[] = {
      {"h264-bframes-mkv", VideoCodec::h264, ".mkv", 2, true, 530, 555, "h264", "exact-index"},
      // Fewer pictures than the source's B-frames, encoder threads and
      // look-ahead; two pictures give the rate control no history to aim with.
      {"h264-two-pictures", VideoCodec::h264, ".mkv", 2, true, 530, 532, "h264", "exact-index", 27.0},
      // The timestamp seek of a transport stream may land past the key picture.
      {"h264-bframes-ts", VideoCodec::h264, ".ts", 2, true, 530, 555, "h264", "exact-index"},
      {"h264-bframes-mp4", VideoCodec::h264, ".mp4", 2, true, 31, 50, "h264", "exact-index"},
      // A range within the first 512 pictures still seeks to the key picture before it.
      {"h264-early-cut", VideoCodec::h264, ".mkv", 2, true, 13, 30, "h264", "exact-index"},
      {"hevc-open-gop", VideoCodec::hevc, ".mkv", 2, false, 523, 541, "hevc", "exact-index"},
      {"hevc-one-picture", VideoCodec::hevc, ".mkv", 2, false, 526, 527, "hevc", "exact-index"},
      {"vp9", VideoCodec::vp9, ".mkv", 0, true, 19, 40, "vp9", "exact-index"},
      {"av1", VideoCodec::av1, ".mkv", 0, true, 19, 40, "av1", "exact-index"},
      {"mpeg2", VideoCodec::mpeg2, ".mkv", 2, true, 19, 40, "mpeg2video", "exact-index"},
  };
  // Each case makes its own source, re-encodes the range, then checks the report's counts, the
  // output's streams and pictures, and last the timestamps.
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClipOptions options;
    options.video = c.codec;
    options.width = 96;
    options.height = 64;
    // Ten pictures follow the range, so it does not touch the end of the source, and the slice of
    // the timestamps below has enough entries.
    options.frames = static_cast<int>(c.end) + 10;
    // With key pictures twelve apart, 530 lies two pictures past the one at 528, so the decoder
    // has to start before the range and drop what precedes it.
    options.gop = 12;
    options.b_frames = c.b_frames;
    options.closed_gop = c.closed_gop;
    const fs::path source = dir_ / (std::string(c.name) + c.extension);
    make_test_clip(source, options);
    const fs::path output = dir_ / (std::string(c.name) + "-boundary.mkv");

    const std::string report = encode(source, output, c.first, c.end);
    // A failed encode returns the error schema, and the checks after it would only add noise;
    // stopping here prints the whole report once.
    ASSERT_EQ(field(report, "schema"), "boundary-encode-report-v5") << report;
    const std::string count = std::to_string(c.end - c.first);
    EXPECT_EQ(field(report, "encoded_frames"), count);
    // Each picture must come out as exactly one packet. A lower packet count than frame count
    // would mean pictures still held in the encoder at the end.
    EXPECT_EQ(field(report, "encoded_packets"), count);
    EXPECT_EQ(field(report, "frame_mapping"), c.mapping);
    EXPECT_EQ(field(report, "hdr10plus_packets"), "0");  // none of these sources carries HDR10+

    const auto streams = probe_streams(output);
    ASSERT_EQ(streams.size(), 1u);
    const VideoFrameProbe frames = probe_video_frames(output);
    EXPECT_EQ(frames.codec_name, c.codec_name);
    EXPECT_EQ(frames.frame_types.size(), c.end - c.first);
    // front() on an empty vector is undefined, so this check has to be fatal. The first packet
    // must be a key packet because the segment has to decode from its own start.
    ASSERT_FALSE(frames.packet_key_flags.empty());
    EXPECT_EQ(frames.packet_key_flags.front(), 'K');
    EXPECT_GE(psnr_against_source(output, source, c.first, c.end), c.min_psnr);

    std::vector<long long> expected = milliseconds(probe_packet_times(source, 0));
    // The times are sorted by now, so index n is display picture n and this keeps just the
    // pictures of the range. The braces build a new vector from the two iterators before it
    // replaces the old contents.
    expected = {expected.begin() + static_cast<long>(c.first), expected.begin() + static_cast<long>(c.end)};
    // The output's timeline starts at zero while the source's range starts later, so the range is
    // shifted by its first time. At 25 pictures a second, 21200, 21240, 21280 would become 0, 40,
    // 80.
    const long long base = expected.front();
    for (long long& value : expected) value -= base;
    EXPECT_EQ(milliseconds(probe_packet_times(output, 0)), expected);
  }
}

// Interlaced sources are re-encoded interlaced with their own field order, so
// the segment joins the copied pictures without combing; the container's
// label is not trusted (Matroska from FFmpeg often says progressive).
TEST_F(BoundaryEncode, InterlacedSourcesKeepTheirFieldOrder) {
  struct FieldCase {
    const char* name;
    VideoCodec codec;
    ClipOptions::Fields fields;
    const char* extension;
    // The letter probe_picture_fields gives for a picture: T for top field first, B for bottom
    // field first.
    char flag;
  };
  const FieldCase cases[] = {
      {"h264-tff", VideoCodec::h264, ClipOptions::Fields::top_first, ".ts", 'T'},
      {"h264-bff", VideoCodec::h264, ClipOptions::Fields::bottom_first, ".mkv", 'B'},
      {"mpeg2-tff", VideoCodec::mpeg2, ClipOptions::Fields::top_first, ".mkv", 'T'},
      {"mpeg2-bff", VideoCodec::mpeg2, ClipOptions::Fields::bottom_first, ".ts", 'B'},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClipOptions options;
    options.video = c.codec;
    options.width = 96;
    options.height = 64;
    options.frames = 40;
    options.b_frames = 2;
    options.fields = c.fields;
    const fs::path source = dir_ / (std::string(c.name) + c.extension);
    make_test_clip(source, options);
    // Confirms that all 40 pictures of the source really are interlaced in the wanted order.
    // Otherwise a progressive source could make the comparison below say nothing about field
    // order.
    ASSERT_EQ(probe_picture_fields(source), std::string(40, c.flag));
    const fs::path output = dir_ / (std::string(c.name) + "-boundary.mkv");

    const std::string report = encode(source, output, 13, 29);
    ASSERT_EQ(field(report, "schema"), "boundary-encode-report-v5") << report;
    // The range 13 to 29 holds 16 pictures, and the string needs one letter for each, so a single
    // picture of another coding or a wrong count fails.
    EXPECT_EQ(probe_picture_fields(output), std::string(16, c.flag));
    EXPECT_GE(psnr_against_source(output, source, 13, 29), 30.0);
    // Besides the direct probe, the audit must reach the same result when it reads both files, and
    // must name the field order it found in the output.
    const std::string audit = veltrane::media::boundary::validate_mkv_boundary(source.string(), output.string(), 16);
    EXPECT_EQ(field(audit, "status"), "PASSED") << audit;
    EXPECT_EQ(field(audit, "output_field_order"), c.flag == 'T' ? "tt" : "bb") << audit;
  }
}

// Each failure must report its phase and error code, add or remove no file in the folder, and
// leave the sources and an earlier output byte for byte as they were.
TEST_F(BoundaryEncode, FailuresLeaveNoFileAndKeepAnExistingOutput) {
  ClipOptions options;
  options.frames = 40;
  const fs::path source = dir_ / "source.mkv";
  make_test_clip(source, options);
  // Field pictures, which libx265 cannot code here.
  ClipOptions field_options = options;
  field_options.video = VideoCodec::hevc;
  field_options.fields = ClipOptions::Fields::top_first;
  const fs::path fields = dir_ / "fields.ts";
  make_test_clip(fields, field_options);
  std::string upper = source.string();
  // The lambda takes an unsigned char because std::toupper is undefined for negative values, which
  // a plain char can hold for bytes outside ASCII.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

  // One failing request and the error it must give. A null hook leaves the test variable unset,
  // and the code is kept as text because field() returns text.
  struct FailureCase {
    const char* name;
    std::string source;
    std::string output;  // out.mkv when empty
    std::uint64_t first, end;
    const char* hook;
    const char* phase;
    const char* code;
    VideoFadeRange fade = {};
  };
  VideoFadeRange late_fade;
  late_fade.enabled = true;
  late_fade.clip_duration_seconds = 10.0;
  late_fade.fade_in_seconds = 1.0;
  late_fade.start_pts = 1000000;  // after every picture of the range
  // In FFmpeg's numbering -541478725 is AVERROR_EOF and -1094995529 is AVERROR_INVALIDDATA; -22
  // and -38 are the negated Linux errno values EINVAL and ENOSYS. The range 30 to 60 starts inside
  // the 40-picture source and runs out after picture 39, so it fails at the end of decoding and
  // not at range validation.
  const FailureCase cases[] = {
      {"empty range", source.string(), {}, 7, 7, nullptr, "range-validation", "-22"},
      {"output is the source in other letter case", source.string(), upper, 1, 5, nullptr, "path-validation", "-1"},
      {"injected exception", source.string(), {}, 1, 5, "1", "boundary-exception", "-1"},
      {"past the end", source.string(), {}, 30, 60, nullptr, "range-incomplete", "-541478725"},
      {"missing source", (dir_ / "missing.mkv").string(), {}, 1, 5, nullptr, "navigation-frame-map", "-1"},
      {"fade starting after a picture", source.string(), {}, 1, 5, nullptr, "fade-frame-timing", "-1094995529",
       late_fade},
      {"interlaced hevc", fields.string(), {}, 1, 5, nullptr, "interlaced-source", "-38"},
  };
  const std::string kept = "earlier output\n";
  const std::string source_bytes = read_file(source);
  const std::string fields_bytes = read_file(fields);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request runs twice, first with no out.mkv and then with one from before, since
    // cleaning up after a failure must not delete a file the run did not make.
    for (bool existing : {false, true}) {
      const fs::path output = c.output.empty() ? dir_ / "out.mkv" : fs::path(c.output);
      // Clears what the previous pass left, so both passes start from a known state; removing a
      // file that is not there is no error.
      fs::remove(dir_ / "out.mkv");
      if (existing) dir_.write("out.mkv", kept);
      // Taken after out.mkv is written, so the same comparison catches a new partial file and a
      // vanished earlier output.
      const auto before = dir_.entries();
      if (c.hook) ::setenv("VELTRANE_TEST_BOUNDARY_EXCEPTION", c.hook, 1);
      const std::string text = encode_mkv_boundary(c.source, output.string(), c.first, c.end, {}, c.fade, false,
                                                   false);
      ::unsetenv("VELTRANE_TEST_BOUNDARY_EXCEPTION");
      EXPECT_EQ(field(text, "schema"), "boundary-encode-error-v1") << text;
      EXPECT_EQ(field(text, "phase"), c.phase) << text;
      EXPECT_EQ(field(text, "ffmpeg_error_code"), c.code) << text;
      EXPECT_EQ(dir_.entries(), before);
      if (existing) {
        EXPECT_EQ(read_file(dir_ / "out.mkv"), kept);
      }
      // Matters above all for the output spelled in other letter case: where the file system
      // ignores case, writing to it would overwrite the source.
      EXPECT_EQ(read_file(source), source_bytes);
      EXPECT_EQ(read_file(fields), fields_bytes);
    }
  }
}

// Compares whole texts, so renaming or moving a field, or writing null as something else, fails
// here even where lookups by key would still succeed.
TEST_F(BoundaryEncode, ReportTextsHoldTheirFieldsInOrder) {
  ClipOptions options;
  options.frames = 40;
  const fs::path source = dir_ / "source.mkv";
  make_test_clip(source, options);
  // An empty range is refused before any media is read, so the counters are 0, and positions that
  // were not reached are null and not 0, which would be a valid frame or timestamp.
  EXPECT_EQ(encode(source, dir_ / "out.mkv", 9, 9),
            "{\"schema\":\"boundary-encode-error-v1\",\"error\":\"end frame must be greater than first frame\","
            "\"phase\":\"range-validation\",\"ffmpeg_error_code\":-22,\"ffmpeg_error\":\"Invalid argument\","
            "\"first_frame\":9,\"end_frame\":9,\"video_packets_read\":0,\"decoded_frames\":0,\"encoded_frames\":0,"
            "\"encoded_packets\":0,\"last_mapped_frame\":null,\"last_source_pts\":null,\"failure_source_frame\":null,"
            "\"failure_source_pts\":null,\"failure_packet_pts\":null,\"failure_packet_dts\":null,"
            "\"decoder_flush_submitted\":false,\"decoder_eof_reached\":false,\"frame_mapping\":\"decode-from-start\","
            "\"seek_fallback\":false,\"seek_fallback_reason\":\"none\"}");

  // The clip has 40 pictures, so of the 15 asked for only 30 to 39 exist: ten are encoded, and the
  // decoder has been drained to its end.
  const std::string incomplete = encode(source, dir_ / "out.mkv", 30, 45);
  EXPECT_EQ(field(incomplete, "detail"), "expected 15 frames but encoded 10") << incomplete;
  EXPECT_EQ(field(incomplete, "decoder_eof_reached"), "true");

  // The message holds quotes and a line break to show that they are escaped in the JSON. The
  // numbers 1 and 2 come out as first_frame and end_frame, and the last argument as detail.
  const veltrane::core::StepOutcome exception =
      veltrane::media::boundary::boundary_public_error("say \"no\"\n", "boundary-exception", 1, 2, "why");
  EXPECT_TRUE(exception.failed());
  EXPECT_EQ(exception.phase, "boundary-exception");
  EXPECT_EQ(veltrane::core::to_json(exception),
            "{\"schema\":\"boundary-encode-error-v1\",\"error\":\"say \\\"no\\\"\\n\",\"phase\":\"boundary-exception\","
            "\"ffmpeg_error_code\":-1,\"ffmpeg_error\":\"\",\"first_frame\":1,\"end_frame\":2,\"detail\":\"why\"}");

  // A hook value other than exactly "1" has no effect.
  ::setenv("VELTRANE_TEST_BOUNDARY_EXCEPTION", "11", 1);
  EXPECT_EQ(field(encode(source, dir_ / "out.mkv", 3, 6), "schema"), "boundary-encode-report-v5");
}

// HDR10+ of each re-encoded picture goes back into its packet: the decoder
// reads it back as the source picture's own metadata, picture by picture.
TEST_F(BoundaryEncode, Hdr10PlusMetadataFollowsEachPicture) {
  const fs::path source = dir_ / "hdr10plus.mkv";
  // Picture i carries its own HDR10+ values (distinct for the first seven).
  ASSERT_EQ(veltrane::cli::write_main10_test_mkv(source.string(), 64, 64, 16, false), 0);
  const fs::path output = dir_ / "hdr10plus-boundary.mkv";
  // The range stays within pictures 0 to 6, the ones with distinct values, so its six payloads can
  // be told apart.
  const std::uint64_t first = 1;
  const std::uint64_t end = 7;
  const std::string report = encode(source, output, first, end);
  ASSERT_EQ(field(report, "schema"), "boundary-encode-report-v5") << report;
  EXPECT_EQ(field(report, "pixel_format"), "yuv420p10le");
  EXPECT_EQ(field(report, "hdr10_metadata_probe"), "true");
  EXPECT_EQ(field(report, "hdr10plus_packets"), "6");

  // Collects the payload hashes in the order the sequence report lists them. It serves source and
  // output alike, so the two lists can be compared entry by entry.
  const auto hashes = [](const fs::path& path) {
    std::vector<std::string> result;
    const JsonValue sequence = parse_json_or_throw(veltrane::media::boundary::hdr10plus_sequence_report(path));
    for (const JsonValue& entry : sequence["payloads"].items) result.push_back(entry["hash"].text);
    return result;
  };
  const std::vector<std::string> source_hashes = hashes(source);
  // Fatal, because the iterators below reach up to entry 7 and would run past the end of a shorter
  // list.
  ASSERT_EQ(source_hashes.size(), 16u);
  const std::vector<std::string> expected(source_hashes.begin() + first, source_hashes.begin() + end);
  EXPECT_EQ(hashes(output), expected);
  // Guards the test itself: if two source pictures shared a hash, swapping their metadata would go
  // unnoticed by the comparison above.
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), expected.size());

  // One SEI per packet, in front of the encoder's own units: libx265 adds none.
  const Bytes t35_header{0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04};
  for (const Bytes& packet : probe_video_packet_bytes(output)) {
    // Four length bytes and three SEI bytes make seven, the least the slice below needs.
    ASSERT_GE(packet.size(), 7u);
    // After the four-byte length: prefix SEI header 4E 01, payload type 4 (T.35).
    EXPECT_EQ(Bytes(packet.begin() + 4, packet.begin() + 7), (Bytes{0x4E, 0x01, 0x04}));
    std::size_t found = 0;
    // Counts the T.35 header anywhere in the packet, not only at its front, so a second copy
    // further in is found. The step forward by one runs only after a match, so the iterator does
    // not pass the end.
    for (auto at = packet.begin();
         (at = std::search(at, packet.end(), t35_header.begin(), t35_header.end())) != packet.end(); ++at)
      ++found;
    EXPECT_EQ(found, 1u);
  }
}

// A fade request and the factor FFmpeg's "fade" filter gives the picture at
// t seconds of the output timeline: 0 black, 1 unchanged.
struct FadeCase {
  const char* name;
  // Zero stands for an unknown length; the fade-in is then one black picture, whatever fade_in
  // says.
  double clip_duration;
  double fade_in;
  double fade_out;
  // Where the range's first picture lies on the output timeline, in seconds; picture i is at
  // offset + i * 0.2.
  double offset;
  // A plain function pointer, which only lambdas without captures convert to, so each case writes
  // its durations into the formula as numbers.
  double (*factor)(double t, int picture);
};

TEST_F(BoundaryEncode, FadesDarkenTheirShareOfTheOutputTimeline) {
  // Five pictures a second: a picture just inside a fade's edge is still
  // clearly darker than one just outside.
  ClipOptions options;
  options.width = 96;
  options.height = 64;
  options.frames = 40;
  options.frame_rate_num = 5;
  const fs::path source = dir_ / "fade-source.mkv";
  make_test_clip(source, options);
  const std::uint64_t first = 10;
  const std::uint64_t end = 30;  // four seconds
  // The timestamp of source picture 10 in the stream's own time units, taken from the values in
  // display order. The fade uses it as the point that lies at the timeline offset; at() throws if
  // the source came out too short.
  const std::int64_t start_pts = probe_sorted_video_values(source, "packet=pts").at(first);
  const std::vector<double> source_luma = probe_luma_averages(source);

  // Traced by the formulas: the fade-in case starts at 0.4 s, so its pictures get 0.4, 0.6, 0.8,
  // then 1. The fade-out case reaches 3.2 s at picture 15, still 1, and ends with picture 19 at
  // 4.0 s and factor 0.2. The last case starts at 1.0 s with 0.5, is unchanged from 2.0 s to 4.0
  // s, and ends at 4.8 s with 0.2.
  const FadeCase cases[] = {
      {"no clip length: first picture black", 0.0, 1.0, 0.0, 3.0,
       [](double, int picture) { return picture == 0 ? 0.0 : 1.0; }},
      {"fade-in over [0, 1 s), range from 0.4 s", 10.0, 1.0, 0.0, 0.4,
       [](double t, int) { return std::min(1.0, t); }},
      {"fade-out ending at the clip's end", 4.2, 0.0, 1.0, 0.2,
       [](double t, int) { return std::clamp(4.2 - t, 0.0, 1.0); }},
      {"both, range inside the fade-in", 5.0, 2.0, 1.0, 1.0,
       [](double t, int) { return std::min({1.0, t / 2.0, 5.0 - t}); }},
  };
  for (const FadeCase& c : cases) {
    SCOPED_TRACE(c.name);
    VideoFadeRange fade;
    fade.enabled = true;
    fade.clip_duration_seconds = c.clip_duration;
    fade.fade_in_seconds = c.fade_in;
    fade.fade_out_seconds = c.fade_out;
    fade.timeline_offset_seconds = c.offset;
    fade.start_pts = start_pts;
    std::vector<std::string> texts;
    // All cases write to the same name, so from the second on a successful run also has to replace
    // an existing output.
    const fs::path output = dir_ / "fade.mkv";
    const std::string report = encode_mkv_boundary(
        source.string(), output.string(), first, end,
        [&](const char* text, double) { texts.emplace_back(text); }, fade, false, false);
    ASSERT_EQ(field(report, "schema"), "boundary-encode-report-v5") << report;
    ASSERT_FALSE(texts.empty());
    // The set folds repeated calls together: however often progress is reported, the text must be
    // this one from start to end.
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), std::set<std::string>{"Encoding fade and cut boundary"});

    const std::vector<double> luma = probe_luma_averages(output);
    ASSERT_EQ(luma.size(), end - first);
    for (std::size_t i = 0; i < luma.size(); ++i) {
      const int picture = static_cast<int>(i);
      // Limited-range black is 16; the filter scales the distance to it. The
      // re-encode moves a mean by up to 4 levels; one picture of fade more or
      // less moves it by about 20.
      const double factor = c.factor(c.offset + picture * 0.2, picture);
      // A source mean of 116 at factor 0.5 should give 16 + 100 * 0.5 = 66. Output picture i is
      // compared with source picture first + i.
      EXPECT_NEAR(luma[i], 16.0 + (source_luma[first + i] - 16.0) * factor, 5.0) << "picture " << i;
    }
  }
}

// The fade runs on the decoded format itself, 8 and 10 bits, 4:2:0 and 4:2:2.
TEST_F(BoundaryEncode, FadesKeepThePixelFormat) {
  struct FormatCase {
    const char* codec;
    const char* pixel_format;
    // The luma code of black in limited range: 16 for 8 bits, and four times that, 64, for 10
    // bits.
    double black;
  };
  const FormatCase cases[] = {
      {"h264", "yuv420p", 16.0},
      {"hevc", "yuv420p10le", 64.0},
      {"h264", "yuv422p", 16.0},
      {"hevc", "yuv422p10le", 64.0},
  };
  VideoFadeRange fade;
  fade.enabled = true;  // no clip length: a one-picture fade-in
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.pixel_format);
    // Named by pixel format and not by codec, since each codec appears twice and the files would
    // otherwise overwrite each other.
    const fs::path source = dir_ / (std::string(c.pixel_format) + ".mkv");
    ASSERT_EQ(
        veltrane::cli::write_boundary_format_fixture(source.string(), c.codec, c.pixel_format, "bt709", false, 12), 0);
    const fs::path output = dir_ / (std::string(c.pixel_format) + "-faded.mkv");
    const std::string report =
        encode_mkv_boundary(source.string(), output.string(), 2, 10, {}, fade, false, false);
    ASSERT_EQ(field(report, "schema"), "boundary-encode-report-v5") << report;
    EXPECT_EQ(field(report, "pixel_format"), c.pixel_format);
    const std::vector<double> source_luma = probe_luma_averages(source);
    const std::vector<double> luma = probe_luma_averages(output);
    ASSERT_EQ(luma.size(), 8u);
    EXPECT_NEAR(luma[0], c.black, 1.0);
    // The range starts at source picture 2, so output picture 1 is source picture 3, the first one
    // the fade leaves alone. The tolerance is 1 level for 8 bits and 4 for 10 bits, the same share
    // of the range.
    EXPECT_NEAR(luma[1], source_luma[3], c.black / 16.0);
    // Format, colour description and picture count stay those of the source;
    // the faded pictures differ from the source's on purpose, so none is compared.
    const std::vector<veltrane::media::boundary::ReencodedPictures> none;
    // An empty list is not the same as a null pointer: with null the audit would place the output
    // by its first picture and compare them all, and the black picture would fail it.
    const std::string audit = veltrane::core::to_json(
        veltrane::media::boundary::validate_mkv_boundary_outcome(source.string(), output.string(), 8, nullptr, &none));
    EXPECT_EQ(field(audit, "status"), "PASSED") << audit;
  }
}

TEST(BoundaryAttempts, RetriesFollowTheFailedPhase) {
  using veltrane::core::StepOutcome;
  const StepOutcome incomplete = veltrane::core::failed_step("range-incomplete", "not fully decoded", AVERROR_EOF, "");
  const StepOutcome timing = veltrane::core::failed_step("source-frame-timing", "failed", AVERROR_INVALIDDATA, "");
  const StepOutcome success = veltrane::core::finished_step(true, "");
  // The outcome of one attempt and the number of the attempt to run next, where 0 means stop.
  struct Case {
    const StepOutcome& outcome;
    bool exact_index;
    int attempt;
    int next;
  };
  // An incomplete range leads from attempt 1 to 2, but only if the exact index was used; a timing
  // failure goes straight to 3 from either 1 or 2. Nothing follows attempt 3 or a success, and the
  // next number is higher than the current one, so retries cannot loop.
  const Case cases[] = {
      {incomplete, true, 1, 2}, {incomplete, false, 1, 0}, {timing, true, 1, 3}, {success, true, 1, 0},
      {incomplete, true, 2, 0}, {timing, true, 2, 3},      {timing, true, 3, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(veltrane::media::boundary::next_boundary_attempt(c.outcome, c.exact_index, c.attempt), c.next)
        << c.outcome.phase << " after " << c.attempt;
}

TEST(BoundaryCodecSizing, NoLargerThanThePicturesOfTheBoundary) {
  struct Case {
    const char* name;
    AVCodecID codec;
    std::uint64_t decoded;
    std::uint64_t encoded;
    int height;
    // How far the source reorders its pictures; the -1 case expects an encoder without B pictures.
    int source_b_frames;
    // The processor count handed in, where 0 means unknown and leads to one thread on each side.
    unsigned hardware;
    int decoder_threads;
    int encoder_threads;  // 0: the encoder's own
    int lookahead;        // -1: the preset's
    int max_b_frames;
    int decode_delay;  // -1: the encoder's own decode times
  };
  // Decoder threads come out as the least of the pictures to decode, the processors and 8: 60
  // pictures on 32 processors would get 8, 3 pictures get 3. For H.264, 8 processors count as
  // four, giving 6 encoder threads, and two give 3. A height of 64 is four macroblock rows, so 2
  // threads. Two pictures allow one B picture even though the source uses 3, and one picture
  // allows none.
  const Case cases[] = {
      // libx264 takes one and a half threads a core, over four cores at most.
      {"h264 GOP-long head", AV_CODEC_ID_H264, 60, 38, 1080, 2, 8, 8, 6, 10, 2, -1},
      {"h264 two cores", AV_CODEC_ID_H264, 60, 38, 1080, 2, 2, 2, 3, 10, 2, -1},
      {"h264 two pictures", AV_CODEC_ID_H264, 3, 2, 1080, 3, 8, 3, 2, 2, 1, -1},
      {"h264 one picture", AV_CODEC_ID_H264, 1, 1, 1080, 2, 8, 1, 1, 1, 0, -1},
      {"h264 many cores", AV_CODEC_ID_H264, 600, 100, 2160, 0, 32, 8, 6, 10, 0, -1},
      // libx264 gives each thread two macroblock rows at least.
      {"h264 small pictures", AV_CODEC_ID_H264, 40, 19, 64, 2, 8, 8, 2, 10, 2, -1},
      {"h264 unknown core count", AV_CODEC_ID_H264, 20, 20, 1080, -1, 0, 1, 1, 10, 0, -1},
      // libx265's B pictures as deep as the source's reordering, however few
      // pictures; its packets decode at most that many places late.
      {"hevc", AV_CODEC_ID_HEVC, 40, 12, 1080, 2, 8, 8, 0, 5, 2, 2},
      {"hevc one picture", AV_CODEC_ID_HEVC, 5, 1, 1080, 3, 8, 5, 1, 4, 3, 3},
      {"hevc two pictures", AV_CODEC_ID_HEVC, 5, 2, 2160, 0, 16, 5, 2, 2, 0, 0},
      {"av1 keeps its own threads", AV_CODEC_ID_AV1, 30, 20, 1080, 0, 8, 8, 0, -1, 0, -1},
      {"mpeg2", AV_CODEC_ID_MPEG2VIDEO, 4, 4, 576, 2, 8, 4, 0, -1, 0, -1},
      // MPEG-4 Part 2 says in its VOL whether it reorders: as the source does,
      // however few pictures.
      {"mpeg4 reordering", AV_CODEC_ID_MPEG4, 4, 1, 576, 1, 8, 4, 0, -1, 1, -1},
      {"mpeg4 in order", AV_CODEC_ID_MPEG4, 4, 4, 576, 0, 8, 4, 0, -1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sizing = veltrane::media::boundary::size_boundary_codecs(c.codec, c.decoded, c.encoded, c.height,
                                                                        c.source_b_frames, c.hardware);
    EXPECT_EQ(sizing.decoder_threads, c.decoder_threads);
    EXPECT_EQ(sizing.encoder_threads, c.encoder_threads);
    EXPECT_EQ(sizing.lookahead, c.lookahead);
    EXPECT_EQ(sizing.max_b_frames, c.max_b_frames);
    EXPECT_EQ(sizing.decode_delay, c.decode_delay);
  }
}

// The x265 text is either complete or empty: one unusable value makes the function refuse the
// whole set and not write a partial one.
TEST(BoundaryHdr10Parameters, ScalesOrRefuses) {
  AVMasteringDisplayMetadata display{};
  // The first index runs red, green, blue as in FFmpeg's structure, while the x265 text lists
  // green, blue, red, so a mix-up of the two orders shows in the expected string.
  display.display_primaries[0][0] = {34000, 50000};  // red
  display.display_primaries[0][1] = {16000, 50000};
  display.display_primaries[1][0] = {13250, 50000};  // green
  display.display_primaries[1][1] = {34500, 50000};
  display.display_primaries[2][0] = {7500, 50000};  // blue
  display.display_primaries[2][1] = {3000, 50000};
  display.white_point[0] = {15635, 50000};
  display.white_point[1] = {16450, 50000};
  // Chromaticities are written in steps of 1/50000 and luminances in steps of 1/10000, so 1000/1
  // becomes 10000000 and 1/10000 becomes 1.
  display.max_luminance = {1000, 1};
  display.min_luminance = {1, 10000};
  display.has_primaries = display.has_luminance = 1;
  AVContentLightMetadata light{1000, 400};
  EXPECT_EQ(veltrane::media::boundary::hdr10_x265_parameters(&display, &light),
            "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
            "max-cll=1000,400:hdr10=1");
  // Without content light data only the max-cll part goes; the mastering display and hdr10=1
  // remain.
  EXPECT_EQ(veltrane::media::boundary::hdr10_x265_parameters(&display, nullptr),
            "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):hdr10=1");

  // Points at one field of display and names the value to put there for a single check.
  struct Broken {
    const char* name;
    AVRational* value;
    AVRational bad;
  };
  // Scaled, 2/1 gives 100000, above the 16-bit limit of 65535, and 1000000/1 gives 10000000000,
  // above the 32-bit limit of 4294967295.
  const Broken broken[] = {
      {"zero denominator", &display.white_point[0], {1, 0}},
      {"negative denominator", &display.display_primaries[1][1], {1, -2}},
      {"beyond a 16-bit chromaticity", &display.display_primaries[2][0], {2, 1}},
      {"beyond a 32-bit luminance", &display.max_luminance, {1000000, 1}},
      {"negative", &display.min_luminance, {-1, 1}},
  };
  for (const Broken& b : broken) {
    // The good value is kept and put back after each check; otherwise later rows would be refused
    // because of an earlier row's damage and prove nothing about their own.
    const AVRational good = *b.value;
    *b.value = b.bad;
    EXPECT_EQ(veltrane::media::boundary::hdr10_x265_parameters(&display, &light), "") << b.name;
    *b.value = good;
  }
  // The values themselves are valid again here, so it is the cleared flag alone that must cause
  // the refusal, even though the primaries are still marked present.
  display.has_luminance = 0;
  EXPECT_EQ(veltrane::media::boundary::hdr10_x265_parameters(&display, &light), "");
}

}  // namespace
