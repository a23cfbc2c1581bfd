/*
 * Cuts a window of pictures out of generated clips, joins it with a separately rendered video and
 * checks the result. A test makes a source clip and a rendering with as many pictures as the
 * window, muxes both into an output, then audits that output against the same source, rendering
 * and window. Both steps answer with JSON text, which the helpers search as plain text;
 * ffprobe-style checks of the output back it up. Damaged copies and shifted windows show that the
 * audit also fails when it should. The fixture's scratch folder holds all files of a test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/range/boundary_timed_range.h"
#include "tests/media/copy/copy_test_support.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;
using namespace veltrane;
using test::ScratchFolder;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of `key` as written in a report: a bare token, a quoted text or a list.
std::string value_of(const std::string& report, const std::string& key) {
  // The quotes and colon in the marker keep "timing_violations" from matching
  // "timing_violations_by_stream". A list runs to its first closing bracket, so nested lists are
  // not supported, and other values end at the next comma or brace. Quotes stay in the result: a
  // text value comes back as "\"complete\"", which is how the tests spell it.
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = report.find(marker);
  if (at == std::string::npos) return "<absent>";
  const std::size_t from = at + marker.size();
  const std::size_t to = report[from] == '[' ? report.find(']', from) + 1 : report.find_first_of(",}", from);
  return report.substr(from, to - from);
}

// Fields not set here keep the defaults of AudioTrack. Tests choose the sample rate to get packets
// of a handy length, for instance 1024 PCM samples at 25600 Hz for 40 ms.
test::AudioTrack track(test::AudioCodec codec, int sample_rate = 48000, int channels = 2) {
  test::AudioTrack audio;
  audio.codec = codec;
  audio.sample_rate = sample_rate;
  audio.channels = channels;
  return audio;
}

// Key and value together, so that neither word can match elsewhere in a report.
constexpr const char* kPassed = "\"status\":\"PASSED\"";
constexpr const char* kFailed = "\"status\":\"FAILED VALIDATION\"";

class BoundaryTimedRange : public ::testing::Test {
 protected:
  // Points LOCALAPPDATA into the scratch folder before any test body runs. The variable belongs to
  // the whole process, so each test sets it again to its own folder. The "appdata" folder exists
  // before a test takes its list of entries and does not disturb that comparison.
  void SetUp() override {
    fs::create_directory(dir.path() / "appdata");
    ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
  }

  fs::path clip(const std::string& name, const test::ClipOptions& options) {
    const fs::path path = dir / name;
    test::make_test_clip(path, options);
    return path;
  }

  // A video-only rendering of a window of `frames` pictures, as the boundary
  // encoder and joiner would deliver it.
  fs::path rendered(const std::string& name, test::VideoCodec codec, int frames, int b_frames = 0) {
    test::ClipOptions options;
    options.video = codec;
    options.frames = frames;
    options.gop = 25;
    options.b_frames = b_frames;
    return clip(name, options);
  }

  // The window is half open: pictures `first` up to but not including `end`, so 10 and 522 give
  // 512 pictures, and the rendering must have that many. With no streams listed, the output takes
  // video, audio, subtitles and cover, as the first test shows. The result is a report or an
  // object with an "error" member.
  std::string mux(const fs::path& source, const fs::path& boundary, const fs::path& output, std::uint64_t first,
                  std::uint64_t end, const std::vector<std::uint64_t>& streams = {}) {
    return media::range::mux_mkv_boundary_timed_range(source.string(), boundary.string(), output.string(), first, end,
                                                      {}, streams);
  }

  // Takes the same arguments as mux() and must be given the same window and streams, because it
  // judges the output by what that window should contain.
  std::string audit(const fs::path& source, const fs::path& boundary, const fs::path& output, std::uint64_t first,
                    std::uint64_t end, const std::vector<std::uint64_t>& streams = {}) {
    return media::range::validate_mkv_boundary_timed_range(source.string(), boundary.string(), output.string(), first,
                                                           end, {}, streams);
  }

  ScratchFolder dir;
};

// Every delivered kind of stream in both payload modes: 512 frames keep every
// payload, 513 compare counts, bytes and hashes.
TEST_F(BoundaryTimedRange, AacTextSubtitleCoverAndChaptersMuxAndPassInBothPayloadModes) {
  // At 40 ms a picture, 540 pictures last 21.6 s, the end of the last chapter. The window starts
  // near 0.4 s and ends near 20.9 s, so the first and last subtitles each cross an edge and all
  // three chapters overlap it. Enough pictures remain behind it for the window shifted by one at
  // the end of the loop.
  test::ClipOptions options;
  options.frames = 540;
  options.gop = 25;
  options.b_frames = 2;
  options.audio = {track(test::AudioCodec::aac)};
  options.subtitles = {{200, 500, "crosses the start"}, {5000, 300, "inside"}, {20500, 900, "crosses the end"}};
  options.chapters = {{0, 1000, "one"}, {1000, 20000, "two"}, {20000, 21600, "three"}};
  options.cover_art = true;
  const fs::path source = clip("source.mkv", options);

  for (const std::uint64_t frames : {512U, 513U}) {
    SCOPED_TRACE(frames);
    const fs::path boundary = rendered("boundary.mkv", test::VideoCodec::h264, static_cast<int>(frames), 2);
    const fs::path output = dir / "scene.mkv";
    const std::string report = mux(source, boundary, output, 10, 10 + frames);
    // Fatal, because nothing after it makes sense when the mux returned an error object instead.
    // It also fixes the schema and the packet count as the first two members.
    ASSERT_TRUE(contains(report, "{\"schema\":\"boundary-timed-mux-report-v1\",\"video_packets\":" +
                                     std::to_string(frames) + ",")) << report;
    EXPECT_EQ(test::report_number(report, "chapters"), 3);
    EXPECT_EQ(test::report_number(report, "skipped_unsupported_streams"), 0);
    EXPECT_GT(test::report_number(report, "source_packets"), 0);

    const auto streams = test::probe_streams(output);
    // The order is video, audio, subtitles, then the cover, which Matroska stores as an attachment
    // and FFmpeg lists as a stream of its own.
    ASSERT_EQ(streams.size(), 4U);
    EXPECT_EQ(streams[0].codec_name, "h264");
    EXPECT_EQ(streams[0].packets, static_cast<int>(frames));
    EXPECT_EQ(streams[1].codec_name, "aac");
    EXPECT_EQ(streams[2].codec_name, "subrip");
    // The two subtitles that cross an edge of the window are kept along with the one inside it.
    EXPECT_EQ(streams[2].packets, 3);
    EXPECT_TRUE(streams[3].attached_picture);

    const std::string audited = audit(source, boundary, output, 10, 10 + frames);
    EXPECT_TRUE(contains(audited, kPassed)) << audited;
    EXPECT_EQ(value_of(audited, "payload_audit"), frames == 512 ? "\"complete\"" : "\"streaming-hash\"");
    for (const char* key : {"payload_mismatches", "timing_violations", "hevc_presentation_mismatches",
                            "negative_pts", "negative_dts", "dts_regressions"}) {
      EXPECT_EQ(value_of(audited, key), "0") << key;
    }
    // One entry for each of the four streams, the cover included.
    EXPECT_EQ(value_of(audited, "timing_violations_by_stream"), "[0,0,0,0]");
    EXPECT_EQ(value_of(audited, "payload_mismatch_streams"), "[]");
    // Comparing the two lists with each other avoids fixed numbers, which would depend on the
    // encoder that made the clips.
    EXPECT_EQ(value_of(audited, "expected_packets_by_stream"), value_of(audited, "actual_packets_by_stream"));
    EXPECT_EQ(value_of(audited, "expected_bytes_by_stream"), value_of(audited, "actual_bytes_by_stream"));
    EXPECT_EQ(value_of(audited, "chapter_valid"), "true");

    // Another window of the same source is a different output.
    EXPECT_TRUE(contains(audit(source, boundary, output, 11, 11 + frames), kFailed));
  }
}

// MP2 frames of 72 ms from 0 s, the pictures 30 ms later: the window of
// picture 25, at 1.03 s, overlaps the frame starting at 1.008 s, which sets
// the timeline's origin, and the rendered video moves to 22 ms (to 30 ms for
// the window of picture 0). PCM packets of 80 ms are cut at the window's
// first sample instead, and the window keeps its own origin.
TEST_F(BoundaryTimedRange, EarlierAudioSetsTheTimelineBaseAndMovesTheVideo) {
  // MP2 packets hold 1152 samples, 72 ms at 16 kHz. Packet 14 starts at 1008 ms and lasts until
  // 1080 ms, so it covers picture 25 at 1030 ms: the base is 1008 ms and the shift 1030 - 1008 =
  // 22 ms. For picture 0 the packet at 0 ms gives a shift of 30 ms. With PCM, packet 12 starts at
  // 960 ms and is cut at 1000 ms, so nothing moves.
  struct Case {
    test::AudioTrack audio;
    std::uint64_t first;
    std::int64_t base_us;
    std::int64_t shift_us;
    double first_video_s;
  };
  const Case cases[] = {
      {track(test::AudioCodec::mp2, 16000, 1), 25, 1008000, 22000, 0.022},
      {track(test::AudioCodec::mp2, 16000, 1), 0, 0, 30000, 0.03},
      {track(test::AudioCodec::pcm, 12800, 1), 25, 1000000, 0, 0.0},
  };
  // Numbers the sources, while the rendering and the output reuse their names and are replaced in
  // each round.
  int made = 0;
  for (const Case& c : cases) {
    const std::string name = "source-" + std::to_string(made++) + ".mkv";
    SCOPED_TRACE(name);
    test::ClipOptions options;
    options.frames = 50;
    options.gop = 25;
    options.audio = {c.audio};
    const fs::path source = clip(name, options);
    const fs::path boundary = rendered("boundary.mkv", test::VideoCodec::h264, 15);
    const fs::path output = dir / "scene.mkv";
    const std::string report = mux(source, boundary, output, c.first, c.first + 15);
    EXPECT_EQ(test::report_number(report, "timeline_base_us"), c.base_us) << report;
    EXPECT_EQ(test::report_number(report, "boundary_timestamp_shift_us"), c.shift_us) << report;
    EXPECT_DOUBLE_EQ(test::probe_packet_times(output, 0).front(), c.first_video_s);
    // Audio begins at zero in all three cases: either its packet sets the origin, or it is cut
    // exactly at the window's start.
    EXPECT_EQ(test::probe_packet_times(output, 1).front(), 0.0);
    const std::string audited = audit(source, boundary, output, c.first, c.first + 15);
    EXPECT_TRUE(contains(audited, kPassed)) << audited;
    // The audit reports this time in milliseconds, the tick of the output, so 22000 µs becomes 22.
    EXPECT_EQ(value_of(audited, "first_video_pts"), std::to_string(c.shift_us / 1000));
  }
}

// Audio that begins late: with 40 ms video frames and 40 ms PCM packets, audio
// starting at frame k follows the k + 1 video packets at or before it.
TEST_F(BoundaryTimedRange, FirstAudioPacketMustComeWithinSixteenPackets) {
  // Without 15 packets, audio starts at 600 ms, after the video packets 0 to 15, so its position
  // counted from zero is 16, the last one allowed. Without 16 packets it starts one picture later,
  // at position 17, and the audit fails.
  test::ClipOptions options;
  options.frames = 50;
  options.audio = {track(test::AudioCodec::pcm, 25600, 1)};
  const fs::path full = clip("full.mkv", options);
  const fs::path boundary = rendered("boundary.mkv", test::VideoCodec::h264, 30);

  for (const std::size_t dropped : {15U, 16U}) {
    SCOPED_TRACE(dropped);
    const fs::path source = dir / ("late-" + std::to_string(dropped) + ".mkv");
    test::MediaCopyChanges changes;
    // Stream 1 is the audio. Other streams pass whole, and the remaining audio packets keep their
    // late times, so the gap at the start is real.
    changes.keep = [dropped](int stream, std::size_t index) { return stream != 1 || index >= dropped; };
    test::copy_media_file(full, source, changes);
    const fs::path output = dir / "scene.mkv";
    // The mux accepts both sources; the limit on the interleaving is applied by the audit alone.
    ASSERT_FALSE(contains(mux(source, boundary, output, 0, 30), "\"error\""));
    const std::string audited = audit(source, boundary, output, 0, 30);
    EXPECT_EQ(value_of(audited, "first_audio_packet_position"), std::to_string(dropped + 1));
    EXPECT_EQ(value_of(audited, "interleave_valid"), dropped + 1 <= 16 ? "true" : "false");
    EXPECT_TRUE(contains(audited, dropped + 1 <= 16 ? kPassed : kFailed)) << audited;
  }
}

// HEVC and MPEG-2 renderings with B-frames get their decode times from the
// clock; the muxer refuses anything not strictly increasing.
TEST_F(BoundaryTimedRange, ReorderedBoundaryVideoIsMuxedThroughTheDecodeClock) {
  // With B-frames, packets are stored in decode order and their presentation times go up and down.
  // Decode times therefore cannot be copied from them and have to rise strictly on their own.
  test::ClipOptions options;
  options.frames = 60;
  options.gop = 25;
  options.audio = {track(test::AudioCodec::aac)};
  const fs::path source = clip("source.mkv", options);
  for (const test::VideoCodec codec : {test::VideoCodec::hevc, test::VideoCodec::mpeg2}) {
    const fs::path boundary = rendered("boundary.mkv", codec, 30, 2);
    const fs::path output = dir / "scene.mkv";
    const std::string report = mux(source, boundary, output, 10, 40);
    ASSERT_EQ(test::report_number(report, "video_packets"), 30) << report;
    // Equal hashes of the decoded pictures show that new timestamps changed neither the content
    // nor the order of the rendered video.
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v:0"), test::decoded_frame_hashes(boundary, "0:v"));
    const std::string audited = audit(source, boundary, output, 10, 40);
    EXPECT_TRUE(contains(audited, kPassed)) << audited;
  }
}

// The mux's record of the rendered video it handed the muxer stands for the
// rendered file in the audit of the output: the same report on the output as
// written, and a flipped video byte, a missing picture or another window
// fail as they fail against the file, in both payload modes and for HEVC.
TEST_F(BoundaryTimedRange, MuxRecordOfTheRenderedVideoAuditsAsTheRenderedFile) {
  // The rows cover a complete record at the limit of 512 pictures, a hashed one just above it, and
  // a short HEVC window.
  struct Case {
    test::VideoCodec codec;
    int frames;
  };
  test::ClipOptions options;
  options.frames = 540;
  options.gop = 25;
  options.b_frames = 2;
  options.audio = {track(test::AudioCodec::aac)};
  const fs::path source = clip("source.mkv", options);
  for (const Case& row : {Case{test::VideoCodec::h264, 512}, Case{test::VideoCodec::h264, 513},
                          Case{test::VideoCodec::hevc, 60}}) {
    SCOPED_TRACE(row.frames);
    const fs::path boundary = rendered("boundary.mkv", row.codec, row.frames, 2);
    const std::uint64_t end = 10 + static_cast<std::uint64_t>(row.frames);
    const std::string output = (dir / "scene.mkv").string();
    media::ffmpeg::MuxedOutput muxed;
    media::range::RenderedVideoRecord fed;
    // This variant writes to a work file held by `muxed` and fills `fed` with what it passed to
    // the muxer. The audits below therefore read `work_path()` and not the path in `output`.
    const core::StepOutcome muxing = media::range::mux_mkv_boundary_timed_range_to_work(
        source.string(), boundary.string(), output, muxed, 10, end, {}, {}, media::copy::WindowAudioEnd::overlapping,
        &fed);
    ASSERT_TRUE(muxing.passed()) << core::to_json(muxing);
    EXPECT_EQ(fed.audit.packets, static_cast<std::uint64_t>(row.frames));
    // Up to 512 pictures the record counts as complete. A longer window must still be judged
    // correctly from a record that does not.
    EXPECT_EQ(fed.complete, row.frames <= 512);
    const fs::path written = muxed.work_path();
    // Audits any file against the same record, so one mux serves the intact file, its damaged
    // copies and the wrong window. The end follows `first`, which keeps the number of pictures
    // constant.
    const auto audited = [&](const fs::path& file, std::uint64_t first) {
      return core::to_json(media::range::validate_mkv_boundary_timed_range_outcome(
          source.string(), boundary.string(), file.string(), first, first + static_cast<std::uint64_t>(row.frames),
          {}, {}, media::copy::WindowAudioEnd::overlapping, &fed));
    };
    const std::string as_written = audited(written, 10);
    EXPECT_TRUE(contains(as_written, kPassed)) << as_written;
    // The record must lead to exactly the same text as reading the rendered file, not merely to
    // the same verdict.
    EXPECT_EQ(as_written, audit(source, boundary, written, 10, end));

    test::MediaCopyChanges flipped;
    flipped.packet = [](int stream, std::size_t packet, std::span<const std::uint8_t> bytes) {
      std::vector<std::uint8_t> changed(bytes.begin(), bytes.end());
      // Flips the lowest bit of the middle byte in the sixth video packet. Size, count and times
      // stay as they were, so just a comparison of the content can notice it.
      if (stream == 0 && packet == 5) changed[changed.size() / 2] ^= 0x01;
      return changed;
    };
    test::MediaCopyChanges missing;
    // Drops the eighth video packet and leaves all other streams alone.
    missing.keep = [](int stream, std::size_t packet) { return stream != 0 || packet != 7; };
    for (const auto& [name, changes] : {std::pair{"flipped.mkv", flipped}, std::pair{"missing.mkv", missing}}) {
      const fs::path damaged = dir / name;
      test::copy_media_file(written, damaged, changes);
      const std::string report = audited(damaged, 10);
      EXPECT_TRUE(contains(report, kFailed)) << name << ' ' << report;
      // Names stream 0 and no other: the damage must be traced to the video and not spill over to
      // the audio.
      EXPECT_EQ(value_of(report, "payload_mismatch_streams"), "[0]") << name << ' ' << report;
    }
    EXPECT_TRUE(contains(audited(written, 11), kFailed));
  }
}

// A raw HEVC stream with B-frames has packets without presentation times: the
// mux fails, and a file that stood at the output stays as it was.
TEST_F(BoundaryTimedRange, HevcPacketWithoutPtsFailsAndLeavesNothing) {
  // The source is an ordinary clip, so the failure comes from the rendering: a bare .hevc stream
  // has no container to store times in.
  test::ClipOptions options;
  options.frames = 40;
  options.gop = 20;
  const fs::path source = clip("source.mkv", options);
  test::ClipOptions raw;
  raw.video = test::VideoCodec::hevc;
  raw.frames = 20;
  raw.gop = 20;
  raw.b_frames = 2;
  const fs::path boundary = clip("boundary.hevc", raw);
  const fs::path output = dir.write("scene.mkv", "keep me");
  // Taken once all inputs exist, so that a work file left behind by the failed mux would show up
  // as an extra entry.
  const auto before = dir.entries();

  // The long negative number is FFmpeg's AV_NOPTS_VALUE, the smallest 64-bit integer, printed as
  // it stands for a time that is not set.
  EXPECT_EQ(mux(source, boundary, output, 10, 30),
            "{\"error\":\"boundary mux packet write failed: Invalid data found when processing input\","
            "\"stream\":-1,\"packet_kind\":\"source\",\"pts\":-9223372036854775808,\"dts\":-9223372036854775808}");
  EXPECT_EQ(test::read_file(output), "keep me");
  EXPECT_EQ(dir.entries(), before);
}

// Same bytes in other packets: the complete mode compares audio as one byte
// string and passes, the streaming hash counts packets and fails.
TEST_F(BoundaryTimedRange, RepacketisedAudioPassesOnlyInCompleteMode) {
  // 520 pictures leave room for both windows, which start at picture 0: 20 for the complete mode
  // and 513 for the hashes.
  test::ClipOptions options;
  options.frames = 520;
  options.gop = 25;
  options.audio = {track(test::AudioCodec::pcm)};
  const fs::path source = clip("source.mkv", options);
  for (const std::uint64_t frames : {20U, 513U}) {
    SCOPED_TRACE(frames);
    const fs::path boundary = rendered("boundary.mkv", test::VideoCodec::h264, static_cast<int>(frames));
    const fs::path output = dir / "scene.mkv";
    ASSERT_FALSE(contains(mux(source, boundary, output, 0, frames), "\"error\""));
    const fs::path repacketised = dir / "repacketised.mkv";
    test::MediaCopyChanges changes;
    // Stream 1 is the audio. The copy is made from a finished output, so the way its audio is
    // divided into packets is the difference under test.
    changes.split_stream = 1;
    test::copy_media_file(output, repacketised, changes);
    const std::string audited = audit(source, boundary, repacketised, 0, frames);
    if (frames <= 512) {
      EXPECT_TRUE(contains(audited, kPassed)) << audited;
    } else {
      EXPECT_TRUE(contains(audited, kFailed)) << audited;
      EXPECT_EQ(value_of(audited, "payload_mismatch_streams"), "[1]");
      // The byte totals agree although stream 1 is reported as a mismatch, which ties the failure
      // to the division into packets and not to lost data.
      EXPECT_EQ(value_of(audited, "expected_bytes_by_stream"), value_of(audited, "actual_bytes_by_stream"));
    }
  }
}

// Each row of the table breaks one precondition and expects its exact error text. After every
// refusal the old output must still hold its content and the folder must have no new entries. The
// last part runs muxes that succeed on closely related inputs, to show that the refusals are not
// too broad.
TEST_F(BoundaryTimedRange, RefusedInputsLeaveTheOutputUntouched) {
  test::ClipOptions options;
  options.frames = 75;
  options.gop = 25;
  options.audio = {track(test::AudioCodec::aac)};
  const fs::path source = clip("source.ts", options);
  const fs::path boundary = rendered("boundary.mkv", test::VideoCodec::h264, 25);
  test::ClipOptions audio_only;
  audio_only.video = test::VideoCodec::none;
  audio_only.audio = {track(test::AudioCodec::pcm)};
  const fs::path no_video = clip("no-video.mkv", audio_only);

  const fs::path adts_change = dir / "adts-change.ts";
  // The window of pictures 50 to 75 runs from 2 s to 3 s and contains this change, while pictures
  // 0 to 25 end at 1 s, well before it.
  test::write_adts_rate_change(source, adts_change);  // 44.1 kHz from 2.2 s on

  test::ClipOptions covered = options;
  covered.audio.clear();
  covered.cover_art = true;
  const fs::path cover = clip("cover.mp4", covered);
  // The cover claims to be a bitmap picture, which Matroska cannot attach.
  const fs::path bitmap_cover = dir / "bitmap-cover.mp4";
  test::MediaCopyChanges bitmap;
  // Changes just the declared codec of the PNG cover; its bytes stay the same.
  bitmap.stream = [](AVStream& stream) {
    if (stream.codecpar->codec_id == AV_CODEC_ID_PNG) stream.codecpar->codec_id = AV_CODEC_ID_BMP;
  };
  test::copy_media_file(cover, bitmap_cover, bitmap);
  // The cover becomes a second ordinary video stream.
  const fs::path two_videos = dir / "two-videos.mov";
  test::MediaCopyChanges plain;
  // Clearing the disposition removes the attached-picture mark, which is what sets a cover apart
  // from a normal video stream.
  plain.stream = [](AVStream& stream) { stream.disposition = 0; };
  test::copy_media_file(cover, two_videos, plain);

  const fs::path output = dir.write("scene.mkv", "keep me");
  // Differs from the output in letter case alone. The "paths must differ" rows expect such names
  // to count as the same file, even where the file system keeps them apart.
  fs::path upper = output;
  upper.replace_filename("SCENE.MKV");
  const std::string differ = "{\"error\":\"source, boundary, and output paths must differ\"}";
  struct Case {
    fs::path source;
    fs::path boundary;
    fs::path output;
    std::uint64_t first;
    std::uint64_t end;
    std::vector<std::uint64_t> streams;
    std::string error;
  };
  // Some rows depend on sizes set above: the source has 75 pictures, so an end of 76 is one too
  // many, and stream 7 does not exist. `two_videos` selects streams 0 and 1 explicitly, so that
  // both videos are part of the request.
  const std::vector<Case> cases{
      {source, boundary, source, 0, 25, {}, differ},
      {source, boundary, dir / "SOURCE.TS", 0, 25, {}, differ},
      {source, output, upper, 0, 25, {}, differ},
      {source, boundary, output, 0, 25, {7}, "{\"error\":\"invalid selected range stream\"}"},
      {source, boundary, output, 0, 76, {}, "{\"error\":\"boundary mux range or input invalid\"}"},
      {source, dir / "missing.mkv", output, 0, 25, {}, "{\"error\":\"boundary mux range or input invalid\"}"},
      {source, no_video, output, 0, 25, {}, "{\"error\":\"boundary mux requires one source video stream\"}"},
      {two_videos, boundary, output, 0, 25, {0, 1}, "{\"error\":\"boundary mux requires one source video stream\"}"},
      {adts_change, boundary, output, 50, 75, {},
       "{\"error\":\"Selected AAC configuration is unsupported or changes inside the retained range\"}"},
      {bitmap_cover, boundary, output, 0, 25, {},
       "{\"error\":\"attached artwork is invalid or unsupported; repair or remove the cover image before export\"}"},
  };
  // All inputs and the old output exist by now, so the same list can serve for every row.
  const auto before = dir.entries();
  for (const Case& c : cases) {
    EXPECT_EQ(mux(c.source, c.boundary, c.output, c.first, c.end, c.streams), c.error) << c.source << " " << c.boundary;
    EXPECT_EQ(test::read_file(output), "keep me");
    EXPECT_EQ(dir.entries(), before);
  }
  // A change after the window does not matter.
  EXPECT_FALSE(contains(mux(adts_change, boundary, output, 0, 25), "\"error\""));
  // The mux just before has replaced the "keep me" file, so the output is a real one from here on.
  EXPECT_TRUE(contains(audit(adts_change, boundary, output, 0, 25), kPassed));

  // The cover becomes an attachment; the chapters' text track, which FFmpeg
  // reads as a data stream, is left out.
  covered.chapters = {{0, 3000, "all"}};
  const fs::path chaptered = clip("chaptered.mp4", covered);
  const std::string covered_report = mux(chaptered, boundary, output, 0, 25);
  // The one skipped stream is the chapters' text track. The chapter itself is still delivered,
  // although it lasts 3 s and the window ends after 1 s.
  EXPECT_EQ(test::report_number(covered_report, "skipped_unsupported_streams"), 1) << covered_report;
  EXPECT_EQ(test::report_number(covered_report, "chapters"), 1);
  EXPECT_TRUE(contains(audit(chaptered, boundary, output, 0, 25), kPassed));

  // The audit of a rendering without video cannot match.
  const std::string audited = audit(source, no_video, output, 0, 25);
  // A rendering without video is reported as a failed validation, with the usual members, so
  // `metadata_match` can be read from it.
  EXPECT_TRUE(contains(audited, kFailed)) << audited;
  EXPECT_EQ(value_of(audited, "metadata_match"), "false");
}

}  // namespace
