/*
 * Exercises copying, exporting and auditing whole media files to Matroska, and checks the results
 * by probing and decoding source and output independently of the report under test. The fixture
 * gives each test a scratch folder in which sources are generated, outputs are written and
 * leftovers are looked for. A report is mostly matched as JSON text, and a separate audit of the
 * same two files serves as the reference for audits that were fed by the copy's own reading.
 * Failing runs are judged by the path they leave behind as well as by their report: an existing
 * output must keep its bytes and no work file may remain.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "media/copy/copy_audit.h"
#include "media/copy/mkv_copy.h"
#include "media/copy/mkv_export.h"
#include "media/copy/audit_passes.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "cli/dolby_e_fixture.h"
#include "tests/core/forked_child.h"
#include "tests/media/copy/copy_test_support.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace fs = std::filesystem;
using namespace veltrane;
using test::ScratchFolder;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Cuts the JSON object stored under a key out of a report as raw text, so that it can be compared
// character for character with a report made separately. The value must be an object, because the
// end is found by counting braces. A missing key or an object that never closes gives an empty
// string.
std::string embedded(const std::string& report, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const std::size_t at = report.find(pattern);
  if (at == std::string::npos) return {};
  const std::size_t start = at + pattern.size();
  int depth = 0;
  for (std::size_t i = start; i < report.size(); ++i) {
    if (report[i] == '{') ++depth;
    // The depth falls only on a closing brace, since && skips the decrement otherwise. For
    // {"a":{"b":1}} it runs 1, 2, 1, 0, and the slice ends with the brace that brought it to 0.
    if (report[i] == '}' && --depth == 0) return report.substr(start, i + 1 - start);
  }
  return {};
}

using test::md5_text;

class WholeFileCopy : public ::testing::Test {
 protected:
  // Points LOCALAPPDATA into the scratch folder before the test body runs, so that whatever is
  // kept under it lands there and not in the user's own folder. The variable belongs to the whole
  // process, and the next test's SetUp overwrites it.
  void SetUp() override {
    fs::create_directory(dir.path() / "appdata");
    ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
  }

  // Makes a short source of 36 frames, three groups of 12, with one audio track. Tests rely on the
  // video being stream 0 and the audio stream 1.
  fs::path clip(const std::string& name, test::VideoCodec video, test::AudioCodec audio) const {
    test::ClipOptions options;
    options.video = video;
    options.frames = 36;
    options.gop = 12;
    // B-frames make decode order differ from display order, so the copy has to carry both kinds of
    // timestamp correctly. VP9 clips are made without them.
    options.b_frames = video == test::VideoCodec::vp9 ? 0 : 2;
    options.audio.resize(1);
    options.audio[0].codec = audio;
    const fs::path path = dir / name;
    test::make_test_clip(path, options);
    return path;
  }

  // What stands in the folder apart from the test's own settings folder.
  std::vector<std::string> entries() const {
    auto names = dir.entries();
    std::erase(names, "appdata");
    return names;
  }

  ScratchFolder dir;
};

// The name serves as both the trace label and the file name, so it must be unique within a test.
struct SourceCase {
  const char* name;
  test::VideoCodec video;
  test::AudioCodec audio;
};

TEST_F(WholeFileCopy, ExportKeepsEveryPacketAndPictureAndStartsAtZero) {
  const SourceCase cases[] = {
      {"h264.mkv", test::VideoCodec::h264, test::AudioCodec::aac},
      {"h264.ts", test::VideoCodec::h264, test::AudioCodec::aac},
      {"hevc.mkv", test::VideoCodec::hevc, test::AudioCodec::pcm},
      // Annex-B parameter sets that the Matroska track holds as hvcC.
      {"hevc.ts", test::VideoCodec::hevc, test::AudioCodec::aac},
      // Opus carries its pre-skip as CodecDelay, which Matroska readers take off every packet time.
      {"opus.webm", test::VideoCodec::vp9, test::AudioCodec::opus},
      {"opus.mp4", test::VideoCodec::h264, test::AudioCodec::opus},
      {"opus.mkv", test::VideoCodec::h264, test::AudioCodec::opus},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = clip(c.name, c.video, c.audio);
    // The suffix is added to the full name, extension included: h264.mkv and h264.ts would
    // otherwise share one output, and the second export would be refused.
    const fs::path output = dir / (std::string(c.name) + ".out.mkv");
    const std::string report = media::copy::export_mkv(source, output);
    // An ASSERT here ends the whole test, not just this case, because everything below probes an
    // output that a failed export would not have left.
    ASSERT_TRUE(contains(report, "\"status\":\"PASSED\"")) << report;
    // The audit fed by the copy's own reading reports what a separate audit finds.
    EXPECT_EQ(embedded(report, "validation_report"), media::copy::validate_mkv_copy(source, output));
    EXPECT_EQ(test::decoded_frame_hashes(source, "0:v"), test::decoded_frame_hashes(output, "0:v"));
    EXPECT_EQ(test::decoded_frame_hashes(source, "0:a"), test::decoded_frame_hashes(output, "0:a"));
    // The first decoded sound keeps its place against the first picture.
    EXPECT_NEAR(test::probe_first_frame_time(output, "a:0") - test::probe_first_frame_time(output, "v:0"),
                test::probe_first_frame_time(source, "a:0") - test::probe_first_frame_time(source, "v:0"), 0.001);
    // Every stream moves by the source's earliest timestamp (Matroska stores milliseconds).
    const double earliest = test::probe_earliest_timestamp(source);
    EXPECT_GE(test::probe_earliest_timestamp(output), 0.0);
    for (int stream = 0; stream < 2; ++stream) {
      const auto before = test::probe_packet_times(source, stream);
      const auto after = test::probe_packet_times(output, stream);
      // The sizes must match before the loop, which indexes the output's times by the source's
      // count.
      ASSERT_EQ(before.size(), after.size());
      // The tolerance is one Matroska millisecond and a little slack: a packet at 1.4213 s with an
      // earliest timestamp of 1.4 s belongs at 0.0213 s and may be stored as 0.021 s.
      for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i] - earliest, 0.0011) << i;
    }
    // H.264 and AAC from Matroska keep their payloads byte for byte.
    if (std::string(c.name) == "h264.mkv") {
      for (int stream = 0; stream < 2; ++stream) {
        EXPECT_EQ(test::probe_packet_hashes(source, stream), test::probe_packet_hashes(output, stream));
      }
    }

    // The bytes are read before the second export, which must stop in its prepare phase because
    // the output exists. Comparing inside EXPECT_TRUE keeps a failure from printing the binary
    // contents.
    const std::string written = test::read_file(output);
    const std::string again = media::copy::export_mkv(source, output);
    EXPECT_TRUE(contains(again, "\"phase\":\"prepare\"")) << again;
    EXPECT_TRUE(test::read_file(output) == written);
  }
  EXPECT_EQ(entries().size(), 2 * std::size(cases));  // sources and outputs, no work file
}

// The copy takes its shift from the file's beginning and checks every packet
// against it: a packet earlier than that, far into the file, makes it start
// over from the whole file's earliest timestamp.
TEST_F(WholeFileCopy, EarliestTimestampFarIntoTheFileStillShiftsEveryPacket) {
  test::ClipOptions options;
  // 84 frames at 2 per second make 42 seconds of video from few packets, which leaves room to
  // store the cue far from the beginning.
  options.frames = 84;
  options.frame_rate_num = 2;
  options.gop = 12;
  const fs::path video = dir / "video.mkv";
  test::make_test_clip(video, options);
  const fs::path source = dir / "late-cue.mkv";
  test::write_late_cue(video, source, test::LateCue{});
  // These two checks establish the fixture: the second stream holds a single packet at 1.0 s, and
  // nothing in the file is earlier. The shift must therefore be 1.0 s, which is why the loop below
  // can subtract a constant.
  ASSERT_EQ(test::probe_packet_times(source, 1), std::vector<double>{1.0});
  ASSERT_NEAR(test::probe_earliest_timestamp(source), 1.0, 0.0011);

  const fs::path output = dir / "late-cue.out.mkv";
  const std::string report = media::copy::export_mkv(source, output);
  ASSERT_TRUE(contains(report, "\"status\":\"PASSED\"")) << report;
  EXPECT_EQ(embedded(report, "validation_report"), media::copy::validate_mkv_copy(source, output));
  for (int stream = 0; stream < 2; ++stream) {
    const auto before = test::probe_packet_times(source, stream);
    const auto after = test::probe_packet_times(output, stream);
    ASSERT_EQ(before.size(), after.size()) << stream;
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i] - 1.0, 0.0011) << stream << i;
  }
  EXPECT_EQ(test::decoded_frame_hashes(source, "0:v"), test::decoded_frame_hashes(output, "0:v"));
}

TEST_F(WholeFileCopy, Mp4ChaptersTimecodeAndTimedTextExportAsMatroskaCanHoldThem) {
  const fs::path source = dir / "extras.mp4";
  test::make_test_clip(source, test::mp4_extras_options());
  std::vector<std::string> source_types;
  for (const auto& stream : test::probe_streams(source)) source_types.push_back(stream.codec_type);
  // video, audio, timed text, the chapter text track and the timecode track
  ASSERT_EQ(source_types, (std::vector<std::string>{"video", "audio", "subtitle", "data", "data"}));

  const fs::path output = dir / "extras.mkv";
  const std::string report = media::copy::export_mkv(source, output);
  ASSERT_TRUE(contains(report, "\"status\":\"PASSED\"")) << report;
  // The two skipped streams are the ones probed as data above, which leaves video, audio and text
  // in the output.
  EXPECT_TRUE(contains(report, "\"skipped_unsupported_streams\":2")) << report;
  const auto streams = test::probe_streams(output);
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[2].codec_name, "subrip");
  // The cues arrive as their plain text, without length prefix or style, and nothing for the gaps.
  EXPECT_EQ(test::probe_packet_hashes(output, 2),
            (std::vector<std::string>{md5_text("Hello there"), md5_text("Second line")}));
  const double earliest = test::probe_earliest_timestamp(source);
  const auto cue_times = test::probe_packet_times(output, 2);
  ASSERT_EQ(cue_times.size(), 2u);
  EXPECT_NEAR(cue_times[0], 0.1 - earliest, 0.0011);
  EXPECT_NEAR(cue_times[1], 0.5 - earliest, 0.0011);
  // The chapters must survive even though the text track that carries them in the MP4 is skipped
  // as a stream.
  EXPECT_EQ(test::probe_chapters(output), test::probe_chapters(source));
  EXPECT_EQ(test::decoded_frame_hashes(source, "0:v"), test::decoded_frame_hashes(output, "0:v"));
  EXPECT_EQ(test::decoded_frame_hashes(source, "0:a"), test::decoded_frame_hashes(output, "0:a"));
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(WholeFileCopy, AuditCountsOneChangedPayloadByte) {
  // HEVC from a transport stream: the copy files its packets with the
  // parameter sets it puts in front.
  for (const SourceCase& c : {SourceCase{"source.mkv", test::VideoCodec::h264, test::AudioCodec::pcm},
                              SourceCase{"source.ts", test::VideoCodec::hevc, test::AudioCodec::aac}}) {
    SCOPED_TRACE(c.name);
    const fs::path source = clip(c.name, c.video, c.audio);
    const fs::path output = dir / (std::string(c.name) + ".copy.mkv");
    // The copy files the audit's source side as it reads.
    std::optional<media::copy::SourceAuditPass> fed;
    {
      // The block ends the muxed output's lifetime after publishing, so the audits read the file
      // under its final name with the writer gone.
      media::ffmpeg::MuxedOutput muxed;
      ASSERT_TRUE(media::copy::copy_mkv_to_work(source, output, muxed, &fed).passed());
      ASSERT_EQ(muxed.publish(media::ffmpeg::MuxedOutput::Publish::replace), 0);
    }
    const std::string faithful = media::copy::validate_mkv_copy(source, output);
    ASSERT_TRUE(contains(faithful, "\"status\":\"PASSED\"")) << faithful;
    EXPECT_EQ(core::to_json(media::copy::validate_mkv_copy_with(source, output, &fed)), faithful);
    // A dropped packet, and below a changed byte: the fed audit reads the
    // source again to name the difference as the separate audit does.
    const fs::path dropped = dir / (std::string(c.name) + ".dropped.mkv");
    test::MediaCopyChanges changes;
    // Drops one packet, index 4 of the audio stream, and keeps the rest. The dropped copy is made
    // from the output while that is still faithful, so this has to come before the byte is
    // flipped.
    changes.keep = [](int stream, std::size_t packet) { return stream != 1 || packet != 4; };
    test::copy_media_file(output, dropped, changes);
    const std::string separate_dropped = media::copy::validate_mkv_copy(source, dropped);
    EXPECT_TRUE(contains(separate_dropped, "\"status\":\"FAILED VALIDATION\"")) << separate_dropped;
    EXPECT_EQ(core::to_json(media::copy::validate_mkv_copy_with(source, dropped, &fed)), separate_dropped);

    const auto [position, size] = test::probe_packet_position(output, 0, 1);
    // With more than 16 bytes, half the size lies at least 8 bytes in and short of the end. The
    // flip then changes payload and leaves the container's structure readable, so exactly one
    // payload mismatch is expected, at stream 0, packet 1.
    ASSERT_GT(size, 16u);
    test::flip_byte(output, position + size / 2);
    const std::string report = media::copy::validate_mkv_copy(source, output);
    EXPECT_TRUE(contains(report, "\"status\":\"FAILED VALIDATION\"")) << report;
    EXPECT_EQ(test::report_number(report, "payload_mismatches"), 1);
    EXPECT_EQ(test::report_number(report, "first_payload_stream"), 0);
    EXPECT_EQ(test::report_number(report, "first_payload_index"), 1);
    EXPECT_EQ(core::to_json(media::copy::validate_mkv_copy_with(source, output, &fed)), report);
  }
}

TEST_F(WholeFileCopy, DolbyECarrierBridgesBurstForBurst) {
  const fs::path carrier = dir / "program.s337m";
  ASSERT_TRUE(contains(cli::make_dolby_e_s337m_fixture(carrier, 6), "PASSED"));
  const fs::path output = dir / "bridge.mkv";
  const std::string report = media::copy::copy_mkv_packets(carrier, output);
  EXPECT_TRUE(contains(report, "\"packets\":6,")) << report;
  EXPECT_TRUE(contains(report, "\"bridge\":\"smpte-337m-16le\",\"lossless\":true")) << report;

  const auto streams = test::probe_streams(output);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec_name, "pcm_s24le");
  const std::string bytes = test::read_file(carrier);
  std::vector<std::string> bursts;
  // Cuts the carrier into bursts of 3840 bytes, at offsets 0, 3840 and so on. The hashes must
  // equal the packets' own, so the bridge passes the carrier's bytes through unchanged although
  // the track is labelled 24-bit PCM.
  for (std::size_t at = 0; at < bytes.size(); at += 3840) bursts.push_back(md5_text(bytes.substr(at, 3840)));
  EXPECT_EQ(test::probe_packet_hashes(output, 0), bursts);
  EXPECT_TRUE(contains(media::copy::validate_mkv_copy(carrier, output), "\"status\":\"PASSED\""));

  // Against a carrier one burst longer, the output lacks its last burst.
  const fs::path longer = dir / "longer.dolbye";
  ASSERT_TRUE(contains(cli::make_dolby_e_s337m_fixture(longer, 7), "PASSED"));
  const std::string short_report = media::copy::validate_mkv_copy(longer, output);
  // One mismatch in total also means that the six bursts both carriers share still compare equal.
  EXPECT_EQ(test::report_number(short_report, "mismatches"), 1) << short_report;
  EXPECT_EQ(test::report_number(short_report, "payload_mismatches"), 1);

  const std::string exported = media::copy::export_mkv(carrier, dir / "exported.mkv");
  EXPECT_TRUE(contains(exported, "\"status\":\"PASSED\"")) << exported;
}

TEST_F(WholeFileCopy, CoverArtBecomesANamedAttachment) {
  test::ClipOptions options;
  options.audio.resize(1);
  options.cover_art = true;
  const fs::path source = dir / "covered.mp4";
  test::make_test_clip(source, options);
  const fs::path output = dir / "covered.mkv";
  const std::string report = media::copy::export_mkv(source, output);
  EXPECT_TRUE(contains(report, "\"status\":\"PASSED\"")) << report;
  const auto streams = test::probe_streams(output);
  // The cover is probed as a third stream after video and audio, so its tags are read at index 2.
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_TRUE(streams[2].attached_picture);
  EXPECT_EQ(test::probe_stream_tag(output, 2, "filename"), "cover.png");
  EXPECT_EQ(test::probe_stream_tag(output, 2, "mimetype"), "image/png");
}

TEST_F(WholeFileCopy, BadInputLeavesTheOutputPathAsItWas) {
  const fs::path good = clip("Clip.mkv", test::VideoCodec::h264, test::AudioCodec::aac);
  // An MP4 whose cover is a BMP picture, which a Matroska attachment cannot carry as cover art.
  test::ClipOptions options;
  options.audio.resize(1);
  const fs::path plain = dir / "plain.mp4";
  test::make_test_clip(plain, options);
  const fs::path bitmap = dir / "cover.bmp";
  ASSERT_EQ(test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=red:s=16x16",
                               "-frames:v", "1", bitmap.string()})
                .exit_code,
            0);
  const fs::path bmp_cover = dir / "bmp-cover.mp4";
  // The second input becomes video stream 1 and is flagged as an attached picture. Stream copy
  // keeps it a BMP, which is what the stream setup has to refuse.
  ASSERT_EQ(test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", plain.string(), "-i", bitmap.string(),
                               "-map", "0", "-map", "1", "-c", "copy", "-disposition:v:1", "attached_pic",
                               bmp_cover.string()})
                .exit_code,
            0);

  struct Case {
    const char* name;
    fs::path source;
    fs::path output;
    const char* expected;
  };
  // The third case differs from the source only in letter case, and the paths must still count as
  // the same. It needs a case-sensitive file system, since the placeholder is written to clip.MKV
  // while Clip.mkv has to stay intact.
  const Case cases[] = {
      {"missing source", dir / "missing.mkv", dir / "out.mkv", "\"phase\":\"input-open\""},
      {"bitmap cover", bmp_cover, dir / "out.mkv", "\"phase\":\"stream-setup\""},
      {"output names the source", good, dir / "clip.MKV", "\"error\":\"source and output paths must differ\""},
      {"missing folder", good, dir / "no-such-folder" / "out.mkv", "\"phase\":\"output-open\""},
  };
  // Taken once all fixtures exist, so any later difference is something a failed run left behind.
  const auto before = entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // False only for the missing folder, where no placeholder can be written.
    const bool can_stand = fs::exists(c.output.parent_path());
    if (can_stand) test::write_file_bytes(c.output, {'k', 'e', 'e', 'p'});
    const std::string copied = media::copy::copy_mkv_packets(c.source, c.output);
    EXPECT_TRUE(contains(copied, c.expected)) << copied;
    if (can_stand) {
      EXPECT_TRUE(test::read_file(c.output) == "keep");
      // The placeholder has to go before the export, which would otherwise stop in its prepare
      // phase and never reach the copy error expected here.
      fs::remove(c.output);
    }
    const std::string exported = media::copy::export_mkv(c.source, c.output);
    EXPECT_TRUE(contains(exported, "\"status\":\"FAILED\",\"phase\":\"copy\"")) << exported;
    EXPECT_TRUE(contains(exported, c.expected)) << exported;
    EXPECT_EQ(entries(), before);
  }
}

TEST_F(WholeFileCopy, ExportOutcomeCarriesTheCopyAndTheAudit) {
  const fs::path source = clip("clip.mkv", test::VideoCodec::h264, test::AudioCodec::aac);
  const fs::path output = dir / "out.mkv";
  const core::StepOutcome exported = media::copy::export_mkv_outcome(source, output);
  ASSERT_TRUE(exported.passed()) << core::to_json(exported);
  // The parts stand in the order the steps ran: the copy first, then the audit.
  ASSERT_EQ(exported.parts.size(), 2u);
  EXPECT_TRUE(exported.parts[0].passed());
  EXPECT_EQ(core::to_json(exported.parts[1]), media::copy::validate_mkv_copy(source, output));

  const core::StepOutcome again = media::copy::export_mkv_outcome(source, output);
  EXPECT_TRUE(again.failed());
  EXPECT_EQ(again.phase, "prepare");

  const core::StepOutcome missing = media::copy::export_mkv_outcome(dir / "missing.mkv", dir / "other.mkv");
  EXPECT_TRUE(missing.failed());
  EXPECT_EQ(missing.phase, "copy");
  // A failed copy leaves one part, as there is no output to audit.
  ASSERT_EQ(missing.parts.size(), 1u);
  EXPECT_EQ(missing.parts[0].phase, "input-open");
  EXPECT_LT(missing.parts[0].ffmpeg_error, 0);
  // Pins the exact JSON, field order included: the failed part is nested whole under "detail".
  EXPECT_EQ(core::to_json(missing), R"({"schema":"export-report-v1","status":"FAILED","phase":"copy","detail":)" +
                                        core::to_json(missing.parts[0]) + "}");
}

TEST_F(WholeFileCopy, FullDiskLeavesTheOutputPathAsItWas) {
  test::ClipOptions options;
  options.width = 320;
  options.height = 240;
  options.frames = 50;
  options.audio.resize(1);
  options.audio[0].codec = test::AudioCodec::pcm;
  const fs::path source = dir / "large.mkv";
  test::make_test_clip(source, options);
  // Reports go into the settings folder because entries() hides it, so they don't disturb the
  // leftover check.
  const fs::path reports = dir / "appdata";

  using Writer = std::function<std::string(const fs::path&)>;
  const std::pair<const char*, Writer> writers[] = {
      {"copy", [&](const fs::path& out) { return media::copy::copy_mkv_packets(source, out); }},
      {"export", [&](const fs::path& out) { return media::copy::export_mkv(source, out); }},
      {"selected",
       [&](const fs::path& out) {
         return media::copy::export_mkv_selected_streams(source, out, {0, 1});
       }},
  };
  for (const auto& [name, writer] : writers) {
    SCOPED_TRACE(name);
    const fs::path output = dir / "out.mkv";
    // The export starts with no output and must leave none. The other writers start with a file in
    // place and must leave its bytes alone.
    const bool export_refuses_existing = std::string(name) == "export";
    if (!export_refuses_existing) test::write_file_bytes(output, {'k', 'e', 'e', 'p'});
    const fs::path report_file = reports / name;
    // The limit is set in a forked child because it holds for a whole process, and a lowered hard
    // limit can't be raised again without privileges. The child's memory is not shared with the
    // parent, so the report comes back through a file, which must itself stay below the limit.
    test::ForkedChild child([&] {
      // Writes beyond 64 KiB fail as on a full disk (EFBIG instead of a signal).
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{65536, 65536};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::ofstream(report_file) << writer(output);
      return 0;
    });
    ASSERT_EQ(child.wait(), 0);
    const std::string report = test::read_file(report_file);
    EXPECT_TRUE(contains(report, "FAILED") || contains(report, "\"error\"")) << report;
    if (export_refuses_existing) {
      EXPECT_FALSE(fs::exists(output));
    } else {
      EXPECT_TRUE(test::read_file(output) == "keep");
      // Clears the way for the next writer and for the check below, which expects the source
      // alone.
      fs::remove(output);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"large.mkv"});
  }
}

}  // namespace
