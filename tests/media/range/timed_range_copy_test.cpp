#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "cli/mkv_fixtures.h"
#include "media/range/edge_decode_check.h"
#include "media/copy/packet_read_ahead.h"
#include "media/copy/window_times.h"
#include "media/range/timed_range_copy.h"
#include "media/range/timed_range_expectation.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "tests/core/forked_child.h"
#include "tests/media/copy/copy_test_support.h"
#include "tests/support/failing_input.h"
#include "tests/support/test_clips.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;
using namespace veltrane;
using test::ScratchFolder;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

test::AudioTrack track(test::AudioCodec codec) {
  test::AudioTrack audio;
  audio.codec = codec;
  return audio;
}

constexpr const char* kPassed = "\"status\":\"PASSED\"";
constexpr const char* kNotKey = "{\"error\":\"range is invalid or does not begin with a key packet\"}";

class TimedRangeCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path() / "appdata");
    ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
  }

  std::string copy(const fs::path& source, const fs::path& output, std::uint64_t first, std::uint64_t end,
                   const std::vector<std::uint64_t>& streams = {}) {
    return media::range::copy_mkv_timed_range(source.string(), output.string(), first, end, {}, streams, false, false);
  }

  std::string audit(const fs::path& source, const fs::path& output, std::uint64_t first, std::uint64_t end,
                    const std::vector<std::uint64_t>& streams = {}) {
    return media::range::validate_mkv_timed_range(source.string(), output.string(), first, end, {}, streams, false,
                                                  false);
  }

  // Copies and audits [first, end); both must succeed and pass.
  std::string copy_and_pass(const fs::path& source, std::uint64_t first, std::uint64_t end) {
    const fs::path output = dir / ("window-" + source.filename().string() + ".mkv");
    const std::string report = copy(source, output, first, end);
    EXPECT_FALSE(contains(report, "\"error\"")) << report;
    const std::string audited = audit(source, output, first, end);
    EXPECT_TRUE(contains(audited, kPassed)) << audited;
    return report;
  }

  ScratchFolder dir;
};

// Seconds of ffprobe's "pts_time" of the output's chapters.
std::vector<double> chapter_starts(const fs::path& path) {
  const std::string text =
      test::run_ffprobe({"-v", "error", "-show_entries", "chapter=start_time", "-of", "csv=p=0", path.string()});
  std::vector<double> starts;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (!line.empty()) starts.push_back(std::stod(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return starts;
}

TEST_F(TimedRangeCopy, WindowOfH264SrtAacWithChaptersIsCopiedWholeAndPassesItsAudit) {
  test::ClipOptions options;
  options.frames = 100;
  options.gop = 25;
  options.b_frames = 2;
  options.audio = {track(test::AudioCodec::aac)};
  options.subtitles = {{800, 500, "crosses the start"}, {2000, 300, "inside"}, {3500, 200, "after"}};
  options.chapters = {{0, 1500, "one"}, {1500, 2500, "two"}, {3200, 4000, "three"}};
  const fs::path source = dir / "source.mkv";
  test::make_test_clip(source, options);
  const fs::path output = dir / "window.mkv";

  const std::string report = copy(source, output, 25, 75);
  ASSERT_FALSE(contains(report, "\"error\"")) << report;
  EXPECT_EQ(test::report_number(report, "video_packets"), 50);
  EXPECT_EQ(test::report_number(report, "split_text_subtitles"), 1);
  EXPECT_EQ(test::report_number(report, "subtitle_events"), 2);
  EXPECT_EQ(test::report_number(report, "chapters"), 2);
  EXPECT_EQ(test::report_number(report, "duration_us"), 2000000);
  EXPECT_GT(test::report_number(report, "audio_leading_tolerance_us"), 0);

  // Frames 25-74 are the packets of two closed GOPs: byte for byte, same pictures.
  const auto source_video = test::probe_packet_hashes(source, 0);
  EXPECT_EQ(test::probe_packet_hashes(output, 0),
            std::vector<std::string>(source_video.begin() + 25, source_video.begin() + 75));
  const auto source_pictures = test::decoded_frame_hashes(source, "0:v");
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"),
            std::vector<std::string>(source_pictures.begin() + 25, source_pictures.begin() + 75));

  // Every AAC packet overlapping the window, whole.
  const auto video_pts = test::probe_sorted_video_values(source, "packet=pts");
  const double window_start = static_cast<double>(video_pts[25]) / 1000.0;
  const double window_end = static_cast<double>(video_pts[75]) / 1000.0;
  const auto audio_times = test::probe_packet_times(source, 1);
  const auto audio_hashes = test::probe_packet_hashes(source, 1);
  std::vector<std::string> overlapping;
  for (std::size_t i = 0; i < audio_times.size(); ++i) {
    if (audio_times[i] + 1024.0 / 48000.0 > window_start + 1e-6 && audio_times[i] < window_end) {
      overlapping.push_back(audio_hashes[i]);
    }
  }
  EXPECT_EQ(test::probe_packet_hashes(output, 1), overlapping);

  const auto chapters = chapter_starts(output);
  ASSERT_EQ(chapters.size(), 2U);
  EXPECT_EQ(chapters[0], 0.0);

  const std::string audited = audit(source, output, 25, 75);
  EXPECT_EQ(audited,
            "{\"schema\":\"m11-timed-range-validation-v1\",\"status\":\"PASSED\",\"streams\":3,"
            "\"metadata_match\":true,\"payload_mismatches\":0,\"timing_violations\":0,"
            "\"hevc_presentation_mismatches\":0,\"inferred_hevc_dts_violations\":0,"
            "\"subtitle_bounds_violations\":0,\"chapter_valid\":true}");

  // One changed video byte, or the output of another window, fails the audit.
  const fs::path damaged = dir / "damaged.mkv";
  fs::copy_file(output, damaged);
  const auto [position, size] = test::probe_packet_position(damaged, 0, 10);
  test::flip_byte(damaged, position + size / 2);
  const std::string damaged_audit = audit(source, damaged, 25, 75);
  EXPECT_TRUE(contains(damaged_audit, "\"status\":\"FAILED VALIDATION\"")) << damaged_audit;
  EXPECT_GE(test::report_number(damaged_audit, "payload_mismatches"), 1);
  const std::string other_window = audit(source, output, 50, 100);
  EXPECT_TRUE(contains(other_window, "\"status\":\"FAILED VALIDATION\"")) << other_window;
}

TEST_F(TimedRangeCopy, RefusedRangesWriteNothingAndKeepAnExistingOutput) {
  test::ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  const fs::path source = dir / "source.mkv";
  test::make_test_clip(source, options);
  const fs::path output = dir.write("existing.mkv", "keep me");

  struct Case {
    std::uint64_t first;
    std::uint64_t end;
    std::string error;
  };
  const std::vector<Case> cases{
      {30, 40, kNotKey},                                  // frame 30 is no key packet
      {25, 25, kNotKey},                                  // empty range
      {0, 51, kNotKey},                                   // beyond the last frame
      {0, UINT64_MAX, kNotKey},                           // no end frame after it
      {UINT64_MAX - 1, UINT64_MAX, kNotKey},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy(source, output, c.first, c.end), c.error) << c.first << " " << c.end;
    EXPECT_EQ(test::read_file(output), "keep me");
  }
  EXPECT_EQ(copy(source, source, 0, 25), "{\"error\":\"source and output paths must differ\"}");
  EXPECT_TRUE(contains(copy(dir / "missing.mkv", output, 0, 25), "\"phase\":\"navigation-frame-map\""));
  EXPECT_EQ(copy(source, output, 0, 25, {7}), "{\"error\":\"invalid selected range stream\"}");
  EXPECT_EQ(test::read_file(output), "keep me");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"appdata", "existing.mkv", "source.mkv"}));

  // A complete copy replaces it.
  EXPECT_FALSE(contains(copy(source, output, 0, 25), "\"error\""));
  EXPECT_TRUE(contains(audit(source, output, 0, 25), kPassed));
}

TEST_F(TimedRangeCopy, RangeToTheLastFrameEndsAfterThatFrame) {
  test::ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  options.audio = {track(test::AudioCodec::pcm)};
  const fs::path source = dir / "source.mkv";
  test::make_test_clip(source, options);
  const std::string report = copy_and_pass(source, 25, 50);
  EXPECT_EQ(test::report_number(report, "duration_us"), 1000000);
  EXPECT_EQ(test::report_number(report, "video_packets"), 25);
}

// MPEG program streams leave the presentation time off most reference
// pictures, the window's first key picture among them: the window still
// starts at that picture and ends one picture after the last.
TEST_F(TimedRangeCopy, ProgramStreamWindowToTheLastPictureStartsAtItsKeyPicture) {
  struct Case {
    const char* name;
    bool closed_gop;
    test::AudioCodec audio;
  };
  const Case cases[] = {
      {"open.mpg", false, test::AudioCodec::mp2},
      {"closed.vob", true, test::AudioCodec::ac3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClipOptions options;
    options.video = test::VideoCodec::mpeg2;
    options.frames = 29;
    options.gop = 12;
    options.b_frames = 2;
    options.closed_gop = c.closed_gop;
    options.audio = {track(c.audio)};
    const fs::path source = dir / c.name;
    test::make_test_clip(source, options);
    const fs::path output = dir / (std::string(c.name) + ".mkv");
    const std::string report = copy(source, output, 24, 29);
    ASSERT_FALSE(contains(report, "\"error\"")) << report;
    EXPECT_EQ(test::report_number(report, "video_packets"), 5);
    EXPECT_EQ(test::report_number(report, "duration_us"), 200000);
    const auto pictures = test::decoded_frame_hashes(source, "0:v");
    ASSERT_EQ(pictures.size(), 29u);
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"),
              std::vector<std::string>(pictures.begin() + 24, pictures.end()));
    // Each picture is shown at its own time, one 40 ms step after the one before.
    const auto shown = test::probe_sorted_video_values(output, "packet=pts");
    ASSERT_EQ(shown.size(), 5u);
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_EQ(shown[i] - shown[i - 1], 40) << i;
    const std::string audited = audit(source, output, 24, 29);
    EXPECT_TRUE(contains(audited, kPassed)) << audited;
  }
}

// An MP4 window at 29.97 pictures a second: the chapter running past the
// window end ends with the span as the writer rounds it to milliseconds, and
// the timed text arrives as plain text.
TEST_F(TimedRangeCopy, Mp4WindowWithChaptersAndTimedTextPassesItsAudit) {
  test::ClipOptions options;
  options.frames = 60;
  options.gop = 15;
  options.frame_rate_num = 30000;
  options.frame_rate_den = 1001;
  options.subtitles = {{600, 300, "cue"}};
  options.chapters = {{0, 500, "one"}, {500, 2000, "two"}};
  const fs::path source = dir / "ntsc.mp4";
  test::make_test_clip(source, options);
  // 16 pictures span 533.87 ms, which the chapter's millisecond end rounds up.
  const std::string report = copy_and_pass(source, 15, 31);
  EXPECT_EQ(test::report_number(report, "chapters"), 1);
  EXPECT_EQ(test::report_number(report, "subtitle_events"), 1);
  const fs::path output = dir / "window-ntsc.mp4.mkv";
  const auto streams = test::probe_streams(output);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].codec_name, "subrip");
  EXPECT_EQ(test::probe_chapters(output), (std::vector<std::string>{"0.000000,0.534000,two"}));
}

// The frame caches or index, the verified constant frame grid and decoding
// each find the same window, and each refuses a start off a random-access
// picture when one is required: MKV and TS, with B-frames. Transport streams
// carry no packet durations, which the grid needs for its proof, so there the
// grid never applies.
TEST_F(TimedRangeCopy, EveryWayOfFindingTheWindowAgrees) {
  using Stage = bool (*)(const std::string&, AVFormatContext*, std::uint64_t, std::uint64_t, media::copy::TimedRange&,
                         bool, bool);
  const Stage stages[] = {media::copy::range_from_index, media::copy::range_from_constant_timing,
                          media::copy::range_by_decoding};
  const struct {
    std::uint64_t first;
    std::uint64_t end;
    bool require_key;
    bool found;
  } ranges[] = {{25, 75, true, true}, {0, 100, true, true}, {30, 80, true, false}, {30, 80, false, true}};

  test::ClipOptions options;
  options.frames = 100;
  options.gop = 25;
  options.b_frames = 2;
  for (const char* container : {"mkv", "ts"}) {
    const bool grid_applies = std::string(container) == "mkv";
    const fs::path source = dir / (std::string("stages.") + container);
    test::make_test_clip(source, options);
    for (const auto& r : ranges) {
      SCOPED_TRACE(std::string(container) + " [" + std::to_string(r.first) + ", " + std::to_string(r.end) + ")" +
                   (r.require_key ? " key" : ""));
      std::vector<media::copy::TimedRange> found;
      for (std::size_t way = 0; way < std::size(stages); ++way) {
        SCOPED_TRACE("way " + std::to_string(way));
        const Stage stage = stages[way];
        media::ffmpeg::FormatInputHandle input;
        ASSERT_TRUE(media::copy::open_source(source.string(), input));
        media::copy::TimedRange window;
        const bool expected = r.found && (way != 1 || grid_applies);
        EXPECT_EQ(stage(source.string(), input.get(), r.first, r.end, window, r.require_key, false), expected);
        if (expected) found.push_back(window);
      }
      for (const media::copy::TimedRange& window : found) {
        EXPECT_EQ(window.video_stream, found.front().video_stream);
        EXPECT_EQ(window.start_us, found.front().start_us);
        EXPECT_EQ(window.end_us, found.front().end_us);
        // 25 fps: the window spans its frames exactly.
        EXPECT_EQ(window.end_us - window.start_us, static_cast<std::int64_t>(r.end - r.first) * 40000);
      }
    }
  }
}

struct CodecCase {
  const char* name;
  test::VideoCodec video;
  int b_frames;
  const char* container;
};

class TimedRangeCodecs : public TimedRangeCopy, public ::testing::WithParamInterface<CodecCase> {};

// The video keeps its packets and pictures whatever the codec and its
// decode-order timing: reordered H.264 and HEVC (HEVC read back from
// Matroska, and from transport streams with Annex-B parameter sets), MPEG-2 with B-frames and AV1 whose decode times are left to the muxer.
TEST_P(TimedRangeCodecs, WindowKeepsPacketsAndPasses) {
  const CodecCase& c = GetParam();
  test::ClipOptions options;
  options.video = c.video;
  options.frames = 36;
  options.gop = 12;
  options.b_frames = c.b_frames;
  options.audio = {track(test::AudioCodec::ac3)};
  const fs::path source = dir / (std::string("source.") + c.container);
  test::make_test_clip(source, options);
  const std::string report = copy_and_pass(source, 12, 24);
  EXPECT_EQ(test::report_number(report, "video_packets"), 12) << report;
  const fs::path output = dir / ("window-" + source.filename().string() + ".mkv");
  const auto pictures = test::decoded_frame_hashes(source, "0:v");
  EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"),
            std::vector<std::string>(pictures.begin() + 12, pictures.begin() + 24));
}

INSTANTIATE_TEST_SUITE_P(Codecs, TimedRangeCodecs,
                         ::testing::Values(CodecCase{"h264_mp4", test::VideoCodec::h264, 2, "mp4"},
                                           CodecCase{"hevc_mkv", test::VideoCodec::hevc, 2, "mkv"},
                                           CodecCase{"h264_ts", test::VideoCodec::h264, 2, "ts"},
                                           CodecCase{"hevc_ts", test::VideoCodec::hevc, 2, "ts"},
                                           CodecCase{"mpeg2_ts", test::VideoCodec::mpeg2, 2, "ts"},
                                           CodecCase{"av1_mkv", test::VideoCodec::av1, 0, "mkv"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Windows whose pictures cannot all decode are refused before anything is
// written, and their audit refuses them alike: a VP9 start off a key frame
// (the container's key flag is not all that is read), and ends that leave B
// pictures without the anchor decoded before them (an MPEG-2 open GOP; H.264
// and HEVC ending inside a group). The window beside each plays and decodes
// picture for picture like the source.
TEST_F(TimedRangeCopy, WindowsThatCannotPlayAreRefused) {
  struct Case {
    const char* name;
    test::VideoCodec video;
    const char* container;
    bool closed_gop;
    int b_frames;
    int gop;
    std::uint64_t refused_first, refused_end;
    std::uint64_t first, end;
  };
  const Case cases[] = {
      {"vp9 off a key frame", test::VideoCodec::vp9, "mkv", true, 0, 25, 26, 28, 25, 50},
      {"mpeg2 open group before its I picture", test::VideoCodec::mpeg2, "ts", false, 2, 12, 12, 24, 12, 22},
      {"h264 inside a group", test::VideoCodec::h264, "mp4", true, 2, 12, 12, 17, 12, 16},
      {"hevc inside a group", test::VideoCodec::hevc, "mkv", true, 2, 12, 0, 8, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClipOptions options;
    options.video = c.video;
    options.frames = 3 * c.gop;
    options.gop = c.gop;
    options.closed_gop = c.closed_gop;
    options.b_frames = c.b_frames;
    options.audio = {track(test::AudioCodec::ac3)};
    const fs::path source = dir / (std::string("refused.") + c.container);
    test::make_test_clip(source, options);
    const fs::path existing = dir.write("existing.mkv", "keep me");
    const std::vector<std::string> before = dir.entries();

    EXPECT_EQ(copy(source, existing, c.refused_first, c.refused_end), kNotKey);
    EXPECT_EQ(test::read_file(existing), "keep me");
    EXPECT_EQ(dir.entries(), before);

    copy_and_pass(source, c.first, c.end);
    const fs::path output = dir / ("window-" + source.filename().string() + ".mkv");
    const auto pictures = test::decoded_frame_hashes(source, "0:v");
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(options.frames));
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"),
              std::vector<std::string>(pictures.begin() + static_cast<long>(c.first),
                                       pictures.begin() + static_cast<long>(c.end)));
    EXPECT_EQ(audit(source, output, c.refused_first, c.refused_end),
              "{\"error\":\"validation range/output open failed\"}");
  }
}

// Files whose video keeps a run of a source's packets: only a run that
// starts where decoding can start and keeps every anchor its last group
// needs plays at both ends.
TEST_F(TimedRangeCopy, EdgeDecodeCheckFindsCopiesThatDoNotPlay) {
  struct Case {
    const char* name;
    test::VideoCodec video;
    int b_frames;
    bool closed_gop;
    std::size_t first, end;  // kept video packets, in decode order
    std::size_t dropped;     // one more left out inside them; none when `end`
    bool plays;
  };
  const Case cases[] = {
      {"vp9 from a key frame", test::VideoCodec::vp9, 0, true, 25, 75, 75, true},
      {"vp9 off a key frame", test::VideoCodec::vp9, 0, true, 26, 75, 75, false},
      {"vp9 last group without its key frame", test::VideoCodec::vp9, 0, true, 0, 75, 50, false},
      {"h264 groups with B pictures", test::VideoCodec::h264, 2, true, 12, 36, 36, true},
      {"h264 off an IDR", test::VideoCodec::h264, 2, true, 13, 36, 36, false},
      {"h264 one group", test::VideoCodec::h264, 2, true, 12, 24, 24, true},
      {"h264 one group without its IDR", test::VideoCodec::h264, 2, true, 12, 24, 12, false},
      // Leading pictures of a last open group belong to the group before.
      {"mpeg2 open groups", test::VideoCodec::mpeg2, 2, false, 0, 75, 75, true},
      {"hevc open groups", test::VideoCodec::hevc, 2, false, 0, 75, 75, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClipOptions options;
    options.video = c.video;
    options.frames = 75;
    options.gop = c.video == test::VideoCodec::vp9 ? 25 : 12;
    options.b_frames = c.b_frames;
    options.closed_gop = c.closed_gop;
    const fs::path source = dir / "edges-source.mkv";
    test::make_test_clip(source, options);
    const fs::path kept = dir / "edges.mkv";
    test::MediaCopyChanges changes;
    changes.keep = [&](int, std::size_t packet) { return packet >= c.first && packet < c.end && packet != c.dropped; };
    test::copy_media_file(source, kept, changes);
    // The last group held while the file is read once (decoded there, or on
    // a thread that reads the file's tail meanwhile), or read a second time.
    const std::pair<std::size_t, bool> forms[] = {
        {media::range::kEdgeGroupBytesHeld, false}, {media::range::kEdgeGroupBytesHeld, true}, {0, false}};
    for (const auto& [held, ahead] : forms) {
      EXPECT_EQ(media::range::copied_video_edges_decode(kept.string(), held, ahead), c.plays) << held << " " << ahead;
    }
  }
  EXPECT_FALSE(media::range::copied_video_edges_decode((dir / "missing.mkv").string()));
}

// The audit fed by the copy's own reading of the source reads only the
// output, and judges each output as the audit that reads the source window
// again does, field for field: the copy as written, a flipped video byte, a
// dropped video packet and a dropped packet of the last stream (per-packet
// and concatenated payloads), over the fixtures' codecs, containers, cues,
// covers, ADTS audio and repeated key-frame headers.
TEST_F(TimedRangeCopy, AuditFedByTheCopyGivesTheSeparateAuditsVerdicts) {
  struct Case {
    const char* name;
    test::VideoCodec video;
    const char* container;
    std::vector<test::AudioCodec> audio;
    bool cues_and_chapters;
    bool cover;
    bool repeat_headers;
    std::uint64_t first, end;
  };
  const Case cases[] = {
      {"h264 srt aac chapters", test::VideoCodec::h264, "mkv", {test::AudioCodec::aac}, true, false, false, 25, 75},
      {"h264 mp4 timed text cover", test::VideoCodec::h264, "mp4", {test::AudioCodec::ac3}, true, true, false, 25, 50},
      {"h264 adts ts repeated headers", test::VideoCodec::h264, "ts", {test::AudioCodec::aac}, false, false, true, 25,
       50},
      {"hevc annex-b ts", test::VideoCodec::hevc, "ts", {test::AudioCodec::ac3}, false, false, false, 25, 50},
      {"mpeg2 pcm mkv", test::VideoCodec::mpeg2, "mkv", {test::AudioCodec::pcm}, false, false, false, 25, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClipOptions options;
    options.video = c.video;
    options.frames = 100;
    options.gop = 25;
    options.b_frames = 2;
    for (const test::AudioCodec codec : c.audio) options.audio.push_back(track(codec));
    if (c.cues_and_chapters) {
      options.subtitles = {{800, 500, "crosses the start"}, {2000, 300, "inside"}};
      options.chapters = {{0, 1500, "one"}, {1500, 2500, "two"}};
    }
    options.cover_art = c.cover;
    const fs::path source = dir / (std::string("fed.") + c.container);
    test::make_test_clip(source, options);

    const fs::path output = dir / "fed-window.mkv";
    media::range::TimedRangeExpectation expected;
    {
      media::ffmpeg::MuxedOutput muxed;
      const core::StepOutcome copied = media::range::copy_mkv_timed_range_to_work(
          source.string(), output.string(), muxed, c.first, c.end, {}, {}, c.repeat_headers, false, &expected);
      ASSERT_TRUE(copied.passed()) << core::to_json(copied);
      ASSERT_EQ(muxed.publish(media::ffmpeg::MuxedOutput::Publish::replace), 0);
    }
    const int last_stream = static_cast<int>(test::probe_streams(output).size()) - 1;
    const fs::path flipped = dir / "fed-flipped.mkv";
    fs::copy_file(output, flipped, fs::copy_options::overwrite_existing);
    const auto [position, size] = test::probe_packet_position(flipped, 0, 10);
    test::flip_byte(flipped, position + size / 2);
    auto dropped = [&](const std::string& name, int stream, std::size_t packet) {
      const fs::path path = dir / name;
      test::MediaCopyChanges changes;
      changes.keep = [=](int s, std::size_t p) { return s != stream || p != packet; };
      test::copy_media_file(output, path, changes);
      return path;
    };
    const std::vector<std::pair<fs::path, bool>> outputs{
        {output, true},
        {flipped, false},
        {dropped("fed-dropped-video.mkv", 0, 5), false},
        {dropped("fed-dropped-last.mkv", last_stream, 1), false},
    };
    // The source is gone for the fed audit: it must not need it.
    const fs::path moved = dir / "moved-away";
    fs::rename(source, moved);
    std::vector<std::string> fed;
    for (const auto& [path, passes] : outputs) {
      fed.push_back(core::to_json(media::range::validate_mkv_timed_range_with(
          source.string(), path.string(), c.first, c.end, {}, {}, c.repeat_headers, false, &expected)));
    }
    fs::rename(moved, source);
    // The copied video proven by its bytes alone, nothing decoded: damage to
    // the video fails it, damage to another stream does not, and a picture
    // replaced by its neighbour fails it too.
    const fs::path neighbour = dir / "fed-neighbour.mkv";
    {
      test::MediaCopyChanges changes;
      const std::vector<std::vector<std::uint8_t>> video = test::probe_video_packet_bytes(output);
      changes.packet = [&](int s, std::size_t p, std::span<const std::uint8_t> bytes) {
        return s == 0 && p == 6 ? video[7] : std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      };
      test::copy_media_file(output, neighbour, changes);
    }
    const std::pair<fs::path, bool> proofs[] = {
        {output, true}, {flipped, false}, {outputs[2].first, false}, {outputs[3].first, last_stream != 0},
        {neighbour, false}};
    for (const auto& [path, proven] : proofs) {
      const media::range::CopiedVideoProof proof = media::range::prove_copied_video(expected, path.string());
      EXPECT_EQ(proof.proven(), proven) << path.filename() << ' ' << proof.mismatches << ' ' << proof.error;
      EXPECT_TRUE(proof.error.empty()) << proof.error;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      SCOPED_TRACE(outputs[i].first.filename().string());
      const std::string separate = core::to_json(media::range::validate_mkv_timed_range_with(
          source.string(), outputs[i].first.string(), c.first, c.end, {}, {}, c.repeat_headers, false, nullptr));
      EXPECT_EQ(fed[i], separate);
      EXPECT_EQ(contains(separate, kPassed), outputs[i].second) << separate;
    }
    // An expectation made for other arguments is not taken: an audit that
    // does not repeat the key-frame headers reads the source and fails.
    if (c.repeat_headers) {
      const std::string other = core::to_json(media::range::validate_mkv_timed_range_with(
          source.string(), output.string(), c.first, c.end, {}, {}, false, false, &expected));
      EXPECT_EQ(other, audit(source, output, c.first, c.end));
      EXPECT_FALSE(contains(other, kPassed)) << other;
    }
  }
}

TEST_F(TimedRangeCopy, DvdSubtitleCueCrossingTheWindowEndStaysWholeAndInsideTheSpan) {
  test::ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  options.audio = {track(test::AudioCodec::pcm)};
  const fs::path clip = dir / "clip.mkv";
  test::make_test_clip(clip, options);
  const fs::path source = dir / "dvd.mkv";
  const std::string fixture = cli::make_mkv_dvd_subtitle_fixture(clip.string(), source.string());
  ASSERT_FALSE(contains(fixture, "\"error\"")) << fixture;
  // The cue at 20 ms reaches past the end of frame 0's window.
  const std::string report = copy_and_pass(source, 0, 1);
  EXPECT_EQ(test::report_number(report, "subtitle_events"), 1);
  EXPECT_EQ(test::report_number(report, "split_text_subtitles"), 0);
  const fs::path output = dir / "window-dvd.mkv.mkv";
  EXPECT_EQ(test::probe_packet_hashes(output, 2), test::probe_packet_hashes(source, 2));
}

TEST_F(TimedRangeCopy, CoversBecomeAttachments) {
  test::ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  options.audio = {track(test::AudioCodec::ac3)};
  options.cover_art = true;
  const fs::path source = dir / "cover.mp4";
  test::make_test_clip(source, options);
  const fs::path output = dir / "window-cover.mp4.mkv";

  const std::string report = copy_and_pass(source, 25, 50);
  EXPECT_EQ(test::report_number(report, "attachments"), 0);
  const auto streams = test::probe_streams(output);
  ASSERT_EQ(streams.size(), 3U);
  EXPECT_TRUE(streams[2].attached_picture);
  EXPECT_EQ(test::probe_stream_tag(output, 2, "filename"), "cover.png");
  EXPECT_EQ(test::probe_stream_tag(output, 2, "mimetype"), "image/png");
}

// ADTS headers name the AAC configuration packet by packet: a change inside
// the window refuses the copy, one after it does not matter.
TEST_F(TimedRangeCopy, AdtsConfigurationChangeInsideTheWindowIsRefused) {
  test::ClipOptions options;
  options.frames = 75;
  options.gop = 25;
  options.audio = {track(test::AudioCodec::aac)};
  const fs::path clip = dir / "clip.ts";
  test::make_test_clip(clip, options);
  const fs::path source = dir / "changed.ts";
  test::write_adts_rate_change(clip, source);  // 44.1 kHz from 2.2 s on

  copy_and_pass(source, 0, 25);
  const fs::path refused = dir / "refused.mkv";
  EXPECT_EQ(copy(source, refused, 25, 75),
            "{\"error\":\"Selected AAC configuration is unsupported or changes inside the retained range\"}");
  EXPECT_FALSE(fs::exists(refused));
}

// The AC-3 encoder's priming lies in the first packet: a window starting at a
// later packet drops it, one starting at the first keeps it; AAC keeps it always.
TEST_F(TimedRangeCopy, Ac3PaddingFollowsTheWindowsFirstPacket) {
  test::ClipOptions options;
  options.frames = 25;
  options.audio = {track(test::AudioCodec::ac3), track(test::AudioCodec::aac)};
  const fs::path source = dir / "audio.mkv";
  test::make_test_clip(source, options);
  media::ffmpeg::FormatInputHandle input;
  ASSERT_TRUE(media::copy::open_source(source.string(), input));
  input->streams[1]->codecpar->initial_padding = 256;
  input->streams[2]->codecpar->initial_padding = 1024;

  // The first two packets of each audio stream, as read.
  std::vector<std::vector<media::copy::PacketIdentity>> packets(input->nb_streams);
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    auto& list = packets[static_cast<std::size_t>(packet->stream_index)];
    if (list.size() < 2) list.push_back(media::copy::identify_packet(packet.get()));
    av_packet_unref(packet.get());
  }
  for (const std::size_t first : {0U, 1U}) {
    std::vector<media::copy::PacketIdentity> window(input->nb_streams);
    window[1] = packets[1][first];
    window[2] = packets[2][first];
    const auto padding = media::copy::remaining_initial_audio_padding(source.string(), input.get(), window);
    EXPECT_EQ(padding, (std::vector<std::int32_t>{0, first == 0 ? 256 : 0, 1024})) << first;
  }
}

// The copy reads the window once, taking the output's shift from its first
// packets and checking every later one against it: a cue that starts before
// every picture but lies far behind them in the file makes it copy the window
// again with the shift from the whole window, as when the cue lies in order.
TEST_F(TimedRangeCopy, CueStartingFirstShiftsTheWindowWhereverTheFileHoldsIt) {
  test::ClipOptions options;
  options.frames = 84;
  options.frame_rate_num = 2;
  options.gop = 12;
  const fs::path video = dir / "video.mkv";
  test::make_test_clip(video, options);
  struct Case {
    const char* name;
    double after_picture_s;
  };
  for (const Case& c : {Case{"in-order", 8}, Case{"behind-the-pictures", 20}}) {
    test::LateCue cue;
    cue.bitmap = true;
    cue.start_s = 9;
    cue.duration_s = 4;
    cue.after_picture_s = c.after_picture_s;
    cue.video_offset_s = 0;
    const fs::path source = dir / (std::string(c.name) + ".mkv");
    test::write_late_cue(video, source, cue);
    const fs::path output = dir / (std::string(c.name) + ".out.mkv");
    // Pictures [24, 60): 12 s to 30 s, from a key picture; the cue overlaps the start.
    const std::string report = copy(source, output, 24, 60);
    ASSERT_FALSE(contains(report, "\"error\"")) << c.name << report;
    EXPECT_TRUE(contains(audit(source, output, 24, 60), kPassed)) << c.name;
    EXPECT_EQ(test::probe_packet_times(output, 1), std::vector<double>{0.0}) << c.name;
    const std::vector<double> pictures = test::probe_packet_times(output, 0);
    ASSERT_EQ(pictures.size(), 36u) << c.name;
    EXPECT_NEAR(*std::min_element(pictures.begin(), pictures.end()), 3.0, 0.0011) << c.name;
  }
}

// What one reading of a file gave: every packet as read, then the status
// that ended it.
struct Reading {
  struct Packet {
    int stream = 0;
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::int64_t position = 0;
    int flags = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Packet&, const Packet&) = default;
  };
  std::vector<Packet> packets;
  int end = 0;
  friend bool operator==(const Reading&, const Reading&) = default;
};

// Reads `input` to its end, through `next`.
template <typename Next>
Reading read_all(Next next) {
  Reading reading;
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  while ((reading.end = next(packet.get())) >= 0) {
    reading.packets.push_back({packet->stream_index, packet->pts, packet->dts, packet->pos, packet->flags,
                               std::vector<std::uint8_t>(packet->data, packet->data + packet->size)});
    av_packet_unref(packet.get());
  }
  return reading;
}

TEST_F(TimedRangeCopy, ReadAheadGivesTheDemuxersReadingAndStopsWhereverItsUserDoes) {
  test::ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  options.b_frames = 2;
  options.audio = {track(test::AudioCodec::aac)};
  const fs::path source = dir / "source.mkv";
  test::make_test_clip(source, options);
  // A transport stream may add streams as it is read: its reading stays on the caller's thread.
  const fs::path transport = dir / "source.ts";
  test::make_test_clip(transport, options);

  // A whole file, and one whose reads fail halfway: the same packets, then
  // the same end, with room for one packet at a time or for many.
  for (const fs::path& file : {source, transport}) {
    for (const bool failing : {false, true}) {
      for (const std::size_t ahead : {std::size_t{1}, media::copy::kReadAheadBytes}) {
        SCOPED_TRACE(file.filename().string() + (failing ? " failing " : " whole ") + std::to_string(ahead));
        const auto half = static_cast<std::int64_t>(fs::file_size(file) / 2);
        test::FailingFile direct_file(file, failing ? half : INT64_MAX);
        test::FailingFile ahead_file(file, failing ? half : INT64_MAX);
        media::ffmpeg::FormatInputHandle direct_input;
        media::ffmpeg::FormatInputHandle ahead_input;
        ASSERT_GE(direct_file.open(direct_input), 0);
        ASSERT_GE(ahead_file.open(ahead_input), 0);
        const Reading direct = read_all([&](AVPacket* packet) { return av_read_frame(direct_input.get(), packet); });
        media::copy::PacketReadAhead reading(ahead_input.get(), ahead);
        EXPECT_EQ(read_all([&](AVPacket* packet) { return reading.read(packet); }), direct);
        EXPECT_EQ(direct.end, failing ? AVERROR(EIO) : AVERROR_EOF);
        EXPECT_GT(direct.packets.size(), failing ? 10u : 75u);
      }
    }
  }

  // A user that stops early (a write failed) ends a reading that waits for
  // room; the input is the caller's again and reads on.
  media::ffmpeg::FormatInputHandle input;
  ASSERT_TRUE(media::copy::open_source(source.string(), input));
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  {
    media::copy::PacketReadAhead reading(input.get(), 1);
    ASSERT_EQ(reading.read(packet.get()), 0);
    av_packet_unref(packet.get());
    reading.stop();
    EXPECT_LT(reading.read(packet.get()), 0);
  }
  EXPECT_EQ(av_read_frame(input.get(), packet.get()), 0);
  av_packet_unref(packet.get());
  // One that never reads at all.
  { media::copy::PacketReadAhead unused(input.get()); }
}

TEST_F(TimedRangeCopy, FailedWriteLeavesTheOutputAndNoWorkFile) {
  test::ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  options.width = 320;
  options.height = 240;
  options.audio = {track(test::AudioCodec::aac)};
  const fs::path source = dir / "source.mkv";
  test::make_test_clip(source, options);
  const fs::path output = dir.write("existing.mkv", "keep me");
  const fs::path report_file = dir / "report.json";
  const auto limit = static_cast<rlim_t>(fs::file_size(source) / 4);
  // Writes past a quarter of the source fail as on a full disk.
  test::ForkedChild child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit full{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &full);
    const std::string report = copy(source, output, 0, 50);
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    std::ofstream(report_file) << report;
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  const std::string report = test::read_file(report_file);
  EXPECT_TRUE(contains(report, "\"error\":\"range packet mux failed\"")) << report;
  EXPECT_TRUE(contains(report, "\"ffmpeg_error\":\"File too large\"")) << report;
  EXPECT_EQ(test::read_file(output), "keep me");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"appdata", "existing.mkv", "report.json", "source.mkv"}));
}

}  // namespace
