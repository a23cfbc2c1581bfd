// The packet reports: their rules as tables, then generated files checked
// against ffprobe, Dolby Vision records, damaged transport streams and paths
// that are not media files.

#include "media/probe/packet_reports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "tests/media/probe/analysis_fixtures.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_process.h"

namespace fs = std::filesystem;
using namespace veltrane::test;
using namespace veltrane::media;

namespace {

// Also the value of FFmpeg's AV_NOPTS_VALUE, which is why it can stand for ffprobe's "N/A" below.
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minute_us = 60'000'000;

// The same text for a path that does not open, a file without video and a first video stream
// without a record, so a caller cannot tell these apart.
const std::string dovi_failed = R"({"schema":"dovi-config-v1","status":"FAILED","present":false})";

// ffprobe's pts, dts, duration and size of every packet of the first audio
// stream, "N/A" as FFmpeg's no-timestamp value.
std::vector<std::vector<std::int64_t>> ffprobe_audio_packets(const fs::path& path) {
  // Each inner vector is in the order pts, dts, duration, size, and the tests index it by
  // position. "p=0" leaves out the section name, which could not be read as a number.
  std::istringstream lines(run_ffprobe({"-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "packet=pts,dts,duration,size", "-of", "csv=p=0", path.string()}));
  std::vector<std::vector<std::int64_t>> packets;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // a transport stream packet's side data section
    std::vector<std::int64_t> values;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) {
      values.push_back(field == "N/A" ? i64_min : std::stoll(field));
    }
    packets.push_back(values);
  }
  return packets;
}

// Video becomes stream 0 and audio stream 1, which the timing hooks and the stream_index check
// below count on.
fs::path make_h264_aac(const ScratchFolder& scratch, const std::string& name, int frames) {
  ClipOptions options;
  options.frames = frames;
  options.audio = {AudioTrack{}};  // AAC
  make_test_clip(scratch / name, options);
  return scratch / name;
}

}  // namespace

TEST(DriftTargetPoints, FollowTheContainerDuration) {
  struct Case {
    const char* name;
    std::int64_t duration_us;
    std::vector<std::int64_t> points;
  };
  std::vector<std::int64_t> ninety_minutes;
  // A point each ten minutes from 0 to 80, then the end itself at 90. The end falls on a step here
  // and must appear once, not twice.
  for (int m = 0; m <= 80; m += 10) ninety_minutes.push_back(m * minute_us);
  ninety_minutes.push_back(90 * minute_us);
  // A duration of zero or less leaves the start as the single point. AV_NOPTS_VALUE is the lowest
  // 64-bit number and so falls under the same rule as -5.
  const Case cases[] = {
      {"90 minutes", 90 * minute_us, ninety_minutes},
      {"exactly 20 minutes", 20 * minute_us, {0, 10 * minute_us, 20 * minute_us}},
      {"5 minutes", 5 * minute_us, {0, 5 * minute_us}},
      {"one microsecond", 1, {0, 1}},
      {"zero", 0, {0}},
      {"negative", -5, {0}},
      {"no duration", AV_NOPTS_VALUE, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(probe::drift_target_points(c.duration_us), c.points) << c.name;

  // A header's absurd duration asks for no more than 30 days of points.
  const std::vector<std::int64_t> capped = probe::drift_target_points(1'000'000'000'000'000'000);
  // 30 days are 43200 minutes, so 4320 steps from 0 to 43190 minutes and the end at 43200: 4321
  // points.
  ASSERT_EQ(capped.size(), 4321u);
  EXPECT_EQ(capped[4319], 4319 * 10 * minute_us);
  EXPECT_EQ(capped.back(), 30LL * 24 * 60 * minute_us);
}

TEST(AudioPacketSelection, KeepsWholePacketsOverlappingTheRange) {
  struct Packet {
    std::int64_t pts;
    std::int64_t duration;
  };
  struct Case {
    const char* name;
    std::int64_t start, end;
    std::vector<Packet> packets;
    std::string expected;  // from "selected_packets" to "trailing_tolerance_pts"
  };
  // A packet is kept if it starts before the end and ends after the start. In the first row the
  // packet at 0 ends at 1024, after 1000, and is kept; the one at 2048 starts after 2000 and is
  // not. Leading is 1000 - 0 = 1000, trailing is 2048 - 2000 = 48. A duration of zero or less
  // counts as one tick, so 960 ends at 961: enough for a range from 900, not for one from 961.
  const Case cases[] = {
      {"1024-tick packets", 1000, 2000, {{0, 1024}, {1024, 1024}, {2048, 1024}},
       R"("selected_packets":2,"source_first_pts":0,"output_retime_first_pts":0,"leading_tolerance_pts":1000,"trailing_tolerance_pts":48)"},
      {"no duration ends a tick later", 900, 1000, {{960, 0}},
       R"("selected_packets":1,"source_first_pts":960,"output_retime_first_pts":0,"leading_tolerance_pts":-60,"trailing_tolerance_pts":-39)"},
      {"no duration misses a range from its end", 961, 2000, {{960, 0}, {960, -5}},
       R"("selected_packets":0,"source_first_pts":0,"output_retime_first_pts":0,"leading_tolerance_pts":0,"trailing_tolerance_pts":0)"},
      {"range after the last packet", 5000, 6000, {{0, 1024}, {1024, 1024}},
       R"("selected_packets":0,"source_first_pts":0,"output_retime_first_pts":0,"leading_tolerance_pts":0,"trailing_tolerance_pts":0)"},
      {"ends meeting the start are left out", 1024, 2048, {{0, 1024}, {1024, 1024}, {2048, 1024}},
       R"("selected_packets":1,"source_first_pts":1024,"output_retime_first_pts":0,"leading_tolerance_pts":0,"trailing_tolerance_pts":0)"},
      {"64-bit limits", i64_min, i64_max, {{i64_max - 1, 1}, {i64_min, 1}},
       R"("selected_packets":2,"source_first_pts":9223372036854775806,"output_retime_first_pts":0,"leading_tolerance_pts":-18446744073709551614,"trailing_tolerance_pts":-18446744073709551614)"},
      {"end beyond 64 bits", -10, i64_max, {{i64_max - 1, i64_max}},
       R"("selected_packets":1,"source_first_pts":9223372036854775806,"output_retime_first_pts":0,"leading_tolerance_pts":-9223372036854775816,"trailing_tolerance_pts":9223372036854775806)"},
  };
  // The last two rows need more than 64 bits for a packet's end or for the differences. The
  // "64-bit limits" row also shows that first and last go by order of arrival and not by time: its
  // first packet has the highest pts, and the trailing value comes from the lowest.
  for (const Case& c : cases) {
    probe::AudioSelection selection;
    // The selection is carried from packet to packet: each call takes the state so far and returns
    // the next, starting from an empty one.
    for (const Packet& p : c.packets)
      selection = probe::select_audio_packet(selection, p.pts, p.duration, c.start, c.end);
    const std::string report = probe::write_audio_selection_report({1, 1, 48000}, c.start, c.end, selection);
    // The commas on both sides pin whole values, so an expected 48 at the end does not match 480.
    EXPECT_NE(report.find("," + c.expected + ","), std::string::npos) << c.name << "\n" << report;
  }

  probe::AudioSelection selection;
  for (std::int64_t pts : {0, 1024, 2048}) selection = probe::select_audio_packet(selection, pts, 1024, 1000, 2000);
  // One complete report as text, for the keys and the policy that the rows above leave out. It
  // also fixes the order of the keys.
  EXPECT_EQ(probe::write_audio_selection_report({1, 1, 48000}, 1000, 2000, selection),
            R"({"schema":"audio-selection-report-v1","audio_stream":1,"time_base_num":1,"time_base_den":48000,)"
            R"("video_start_pts":1000,"video_end_pts":2000,"selected_packets":2,"source_first_pts":0,)"
            R"("output_retime_first_pts":0,"leading_tolerance_pts":1000,"trailing_tolerance_pts":48,)"
            R"("policy":"complete-audio-frame-overlap-retimed-to-zero"})");
}

class PacketReports : public ::testing::Test {
 protected:
  const ScratchFolder scratch_;
};

TEST_F(PacketReports, AudioTimingListsTheFirstAudioPacketsAsFfprobeDoes) {
  make_h264_aac(scratch_, "clip.mkv", 25);
  make_h264_aac(scratch_, "clip.ts", 25);
  // Audio half a second late: the file's first packets are all video.
  MediaCopyChanges changes;
  // The hook sees each packet with its stream number. Matroska counts in milliseconds, so 500 is
  // the half second; pts and dts move together so that their order holds.
  changes.timing = [](int stream, std::size_t, AVPacket& packet) {
    if (stream != 1) return;
    packet.pts += 500;
    packet.dts += 500;
  };
  copy_media_file(scratch_ / "clip.mkv", scratch_ / "late.mkv", changes);
  for (const char* name : {"clip.mkv", "clip.ts", "late.mkv"}) {
    const fs::path path = scratch_ / name;
    const auto theirs = ffprobe_audio_packets(path);
    // Enough packets for the largest limit, since `theirs` is indexed up to it.
    ASSERT_GE(theirs.size(), 5u) << name;
    // Limit 0 has to give an empty list and not an unlimited one.
    for (std::uint64_t limit : {0u, 1u, 5u}) {
      SCOPED_TRACE(std::string(name) + " limit " + std::to_string(limit));
      const JsonValue report = parse_json_or_throw(probe::probe_audio_timing(path.string(), limit));
      EXPECT_EQ(report.keys(), (std::vector<std::string>{"schema", "stream_index", "time_base_num",
                                                          "time_base_den", "packets"}));
      EXPECT_EQ(report["stream_index"].integer(), 1);
      const JsonValue& packets = report["packets"];
      ASSERT_EQ(packets.items.size(), limit);
      for (std::size_t i = 0; i < limit; ++i) {
        EXPECT_EQ((std::vector<std::int64_t>{packets[i]["pts"].integer(), packets[i]["dts"].integer(),
                                             packets[i]["duration"].integer(), packets[i]["size"].integer()}),
                  theirs[i]);
      }
    }
  }
  // Proves that the first three packets of late.mkv are video. Without that, the file would not
  // show that the limit counts audio packets and not the packets read.
  const std::string first = run_ffprobe({"-v", "error", "-show_entries", "packet=stream_index", "-read_intervals",
                                         "%+#3", "-of", "csv=p=0", (scratch_ / "late.mkv").string()});
  EXPECT_EQ(first, "0\n0\n0\n");
}

TEST_F(PacketReports, AudioSelectionAgreesWithFfprobesPacketList) {
  const fs::path path = make_h264_aac(scratch_, "clip.mkv", 50);
  const auto packets = ffprobe_audio_packets(path);
  // Audio is in Matroska's 1/1000; a range over the middle of the two seconds.
  const std::int64_t start = 700, end = 1300;
  std::int64_t count = 0, first = 0, last_end = 0;
  for (const auto& p : packets) {
    // The overlap rule written out a second time, from ffprobe's numbers, so that the report is
    // not checked against its own code.
    const std::int64_t packet_end = p[0] + (p[2] > 0 ? p[2] : 1);
    if (p[0] < end && packet_end > start) {
      if (count++ == 0) first = p[0];
      last_end = packet_end;
    }
  }
  // Guards against a range that meets hardly any packets, where the counts would agree too easily.
  ASSERT_GT(count, 10);
  const JsonValue report = parse_json_or_throw(probe::select_audio_packets(path.string(), start, end));
  EXPECT_EQ(report["audio_stream"].integer(), 1);
  EXPECT_EQ(report["time_base_den"].integer(), 1000);
  EXPECT_EQ(report["selected_packets"].integer(), count);
  EXPECT_EQ(report["source_first_pts"].integer(), first);
  // Positive when the first kept packet begins before the range, as the rule keeps whole packets;
  // the trailing value is positive when the last one runs past the end.
  EXPECT_EQ(report["leading_tolerance_pts"].integer(), start - first);
  EXPECT_EQ(report["trailing_tolerance_pts"].integer(), last_end - end);
}

TEST_F(PacketReports, DriftOfAudioStartingLateAgainstTheVideo) {
  ClipOptions options;
  options.audio = {AudioTrack{}};
  // PCM has no encoder delay, unlike AAC, so audio and video both begin at 0 and the shift below
  // is the whole drift.
  options.audio[0].codec = AudioCodec::pcm;
  make_test_clip(scratch_ / "plain.mkv", options);
  MediaCopyChanges changes;
  changes.timing = [](int stream, std::size_t, AVPacket& packet) {
    if (stream != 1) return;
    packet.pts += 40;  // Matroska's milliseconds
    packet.dts += 40;
  };
  const fs::path late = scratch_ / "late.mkv";
  copy_media_file(scratch_ / "plain.mkv", late, changes);

  const std::string report = probe::measure_av_drift(late.string());
  // Searching backwards from position 0 can match just at the beginning, so this checks how the
  // text starts. The interval is ten minutes in microseconds.
  EXPECT_EQ(report.rfind(R"({"schema":"av-drift-report-v1","interval_us":600000000,"duration_us":)", 0), 0u)
      << report;
  // Drift is audio minus video: 40 ms of audio delay give 40000 - 0 = 40000, so late audio is
  // positive.
  EXPECT_NE(report.find(R"("points":[{"target_us":0,"video_pts_us":0,"audio_pts_us":40000,"drift_us":40000},)"),
            std::string::npos)
      << report;
  const JsonValue parsed = parse_json_or_throw(report);
  // The clip is far shorter than the ten-minute interval, which leaves the start and the end as
  // points.
  EXPECT_EQ(parsed["points"].items.size(), 2u);
  EXPECT_EQ(parsed["points"][1]["target_us"].integer(), parsed["duration_us"].integer());
  EXPECT_TRUE(parsed["complete"].boolean);
  // A lower bound, because the point at the end may lie further apart than the one at the start.
  EXPECT_GE(parsed["max_abs_drift_us"].integer(), 40000);
}

// A transport stream with a long run of zeros in its middle: the demuxer gives
// up its sync search several times (64 KiB each), and once its pending
// packets are flushed it answers EAGAIN; the reports must read on to the end.
TEST_F(PacketReports, ReportsReadOnOverATransportStreamsZeroRun) {
  ClipOptions options;
  options.frames = 250;
  options.width = 320;
  options.height = 240;
  options.audio = {AudioTrack{}};  // AAC
  make_test_clip(scratch_ / "clean.ts", options);
  std::ifstream in(scratch_ / "clean.ts", std::ios::binary);
  // The extra parentheses keep this a variable; without them the line would declare a function.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Rounded down to a whole number of 188-byte transport packets, so the insertion splits none.
  // For 1000000 bytes, half is 500000, which holds 2659 packets, and the zeros go in at 499892.
  const std::size_t middle = bytes.size() / 2 / 188 * 188;
  bytes.insert(middle, std::string(320 * 1024, '\0'));
  const fs::path damaged = scratch_.write("damaged.ts", bytes);

  // ffprobe, which takes the demuxer's EAGAIN for the end, stops at the damage.
  const auto clean_packets = ffprobe_audio_packets(scratch_ / "clean.ts");
  // Makes sure that the damage bites: ffprobe must find less than two thirds of the packets.
  // Otherwise the demuxer got over the zeros by itself and the checks below would show nothing.
  ASSERT_LT(ffprobe_audio_packets(damaged).size() * 3 / 2, clean_packets.size());

  // The zeros sit between two transport packets, so no packet is lost: the
  // reports on the damaged file are those of the clean one.
  const JsonValue selection = parse_json_or_throw(probe::select_audio_packets(damaged.string(), 0, i64_max));
  EXPECT_EQ(selection["selected_packets"].integer(), static_cast<std::int64_t>(clean_packets.size()));
  const JsonValue drift = parse_json_or_throw(probe::measure_av_drift(damaged.string()));
  const JsonValue clean_drift = parse_json_or_throw(probe::measure_av_drift((scratch_ / "clean.ts").string()));
  const JsonValue& last = drift["points"][drift["points"].items.size() - 1];
  const JsonValue& clean_last = clean_drift["points"][clean_drift["points"].items.size() - 1];
  // The last point lies near the end of the clip, well behind the zeros in the middle, so its
  // times can be right only if the reading went on past them.
  EXPECT_GT(last["target_us"].integer(), 9'000'000);
  for (const char* key : {"target_us", "video_pts_us", "audio_pts_us", "drift_us"}) {
    EXPECT_EQ(last[key].integer(), clean_last[key].integer()) << key;
  }
  EXPECT_TRUE(drift["complete"].boolean);
}

TEST_F(PacketReports, DolbyVisionRecordOfTheFirstVideoStream) {
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 3;
  make_test_clip(scratch_ / "plain.mkv", options);
  const fs::path dovi = scratch_ / "dovi.mkv";
  // FFmpeg 5.1's record is 8 bytes, and that is the entry Matroska gives back.
  copy_with_stream_changes(scratch_ / "plain.mkv", dovi, [](AVStream& stream) {
    // The hook runs for each output stream, and the record belongs on video alone.
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) add_dolby_vision_record(stream, 8, 4, 1);
  });
  EXPECT_EQ(probe::dovi_config_report(dovi),
            R"({"schema":"dovi-config-v1","status":"PASSED","present":true,"profile":8,"level":4,)"
            R"("rpu_present":true,"el_present":false,"bl_present":true,"bl_compatibility_id":1})");

  const fs::path second = scratch_ / "second.mkv";
  // The order of the maps matters: the plain video becomes the first video stream and the one with
  // the record the second.
  const ProgramRun two = run_program({"ffmpeg", "-v", "error", "-y", "-i", (scratch_ / "plain.mkv").string(), "-i",
                                      dovi.string(), "-map", "0:v", "-map", "1:v", "-c", "copy", second.string()});
  ASSERT_EQ(two.exit_code, 0) << two.err;
  const auto dv_profile = [&](const char* stream) {
    return run_ffprobe({"-v", "error", "-select_streams", stream, "-show_entries", "stream_side_data=dv_profile",
                        "-of", "csv=p=0", second.string()});
  };
  // Confirms with ffprobe that the record sits on the second stream and not on the first. If the
  // copy had lost it, the failed report below would come from a missing record and not from the
  // choice of stream.
  ASSERT_EQ(dv_profile("v:0").find('8'), std::string::npos);
  ASSERT_NE(dv_profile("v:1").find("8\n"), std::string::npos);

  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {AudioTrack{}};  // AAC
  make_test_clip(scratch_ / "audio.mkv", audio_only);
  for (const fs::path& path : {scratch_ / "plain.mkv", second, scratch_ / "audio.mkv"}) {
    EXPECT_EQ(probe::dovi_config_report(path), dovi_failed) << path;
  }
}

TEST_F(PacketReports, PathsThatAreNotMediaFilesFailAtOnce) {
  make_test_clip(scratch_ / "video.mkv", ClipOptions{});
  ClipOptions audio_only;
  audio_only.video = VideoCodec::none;
  audio_only.audio = {AudioTrack{}};  // AAC
  make_test_clip(scratch_ / "audio.mkv", audio_only);
  // None of these may block or read without end: the pipe has no writer and /dev/urandom never
  // runs out.
  const std::vector<fs::path> unopenable = {
      scratch_ / "missing.mkv", scratch_.path(), make_fifo(scratch_, "pipe.ts"), "/dev/urandom",
      scratch_.write("empty.ts", ""), scratch_.write("notes.txt", "just some words\n"),
      // Names FFmpeg would read as protocols or lists are local names only.
      scratch_.write("concat:a.ts|b.ts", ""), "http://127.0.0.1:9/x.ts"};
  for (const fs::path& path : unopenable) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(probe::dovi_config_report(path), dovi_failed);
    EXPECT_EQ(probe::probe_audio_timing(path.string(), 8), R"({"error":"avformat_open_input failed"})");
    EXPECT_EQ(probe::select_audio_packets(path.string(), 0, 10), R"({"error":"input open failed"})");
    EXPECT_EQ(probe::measure_av_drift(path.string()), R"({"error":"drift input open failed"})");
  }
  // The range is checked before the file is opened, so a missing file still gives the range error.
  // An end equal to the start is refused as well as one before it.
  for (const std::int64_t end : {0, -1}) {
    EXPECT_EQ(probe::select_audio_packets((scratch_ / "missing.mkv").string(), 0, end),
              R"({"error":"video end PTS must be greater than video start PTS"})");
  }
  const std::string video = (scratch_ / "video.mkv").string();
  // The file opens here, so each report gets as far as its streams and names what it lacks, in
  // words of its own that differ from its open error.
  EXPECT_EQ(probe::probe_audio_timing(video, 8), R"({"error":"no audio stream"})");
  EXPECT_EQ(probe::select_audio_packets(video, 0, 10), R"({"error":"audio stream not found"})");
  EXPECT_EQ(probe::measure_av_drift(video), R"({"error":"drift requires audio and video"})");
  EXPECT_EQ(probe::measure_av_drift((scratch_ / "audio.mkv").string()),
            R"({"error":"drift requires audio and video"})");
}
