// Runs the built veltrane-cli and checks what a caller sees: lines, streams,
// exit codes and the files each subcommand leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/main10_test_mkv.h"
#include "cli/subcommands.h"
#include "core/json_text.h"
#include "media/boundary/codec_capabilities.h"
#include "media/boundary/hdr_sequence_reports.h"
#include "media/foundation/ffmpeg/library_versions.h"
#include "media/index/index_cache_envelope.h"
#include "media/probe/packet_reports.h"
#include "tests/cli/cli_runs.h"
#include "tests/support/hevc_access_unit_json.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;

// Printed on standard output with exit code 0 when the arguments fit no subcommand's shape. Rows
// that expect it show that a request was not recognised, not that it succeeded.
const std::string bootstrap = "Veltranium CLI bootstrap (M2)\n";

// One status line of the cache validation report.
std::string validation(const char* status, const char* detail) {
  // The texts go in unescaped, so `status` and `detail` must hold no quotes or backslashes.
  return std::string("{\"schema\":\"index-cache-validation-v1\",\"status\":\"") + status + "\",\"detail\":\"" + detail +
         "\"}\n";
}

}  // namespace

// Covers what is decided from the arguments alone, together with a few inputs that do not exist.
// The test creates no files. A shape that does not match ends either in the subcommand's usage
// with code 2 or in the bootstrap line with code 0, depending on the subcommand, so both kinds
// have rows.
TEST(CliProcess, DispatchOutcomes) {
  const std::string invalid_width = "veltrane-cli: invalid request: --width must be a complete in-range integer\n";
  const std::string probe_usage = "usage: veltrane-cli probe --input <source-file>\n";
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  // Rows with two faults fix which one is named. Width 15 with height "x" blames the width, so
  // width comes first. Frame "x" with --max-decode -1 blames --max-decode, while the same frame
  // with --max-decode 1 blames --frame, so the later option is parsed first there. "+16", "-0" and
  // "0x1" are refused: a sign or prefix that other parsers accept does not count as a complete
  // integer.
  const std::vector<Case> cases = {
      {{}, {0, bootstrap, ""}},
      {{"no-such-word", "--input", "a"}, {0, bootstrap, ""}},
      {{"probe"}, {2, "", probe_usage}},
      {{"probe", "--input", "a", "b"}, {2, "", probe_usage}},
      {{"codec-capabilities", "x"}, {0, bootstrap, ""}},
      {{"repair-index", "--input", "a"}, {0, bootstrap, ""}},
      {{"hdr10plus-sequence", "--input"}, {0, bootstrap, ""}},
      {{"dovi-rpu-sequence", "--input", "a", "b"}, {0, bootstrap, ""}},
      {{"index"}, {2, "", "usage: veltrane-cli index --input <annex-b-hevc> [--output <index.json>]\n"}},
      {{"validate-index", "--input", "a"},
       {2, "", "usage: veltrane-cli validate-index --input <source> --index <cache.json>\n"}},
      {{"make-performance-fixture", "--output", "o.mkv", "--width", "15", "--height", "x", "--frames", "1"},
       {2, "", invalid_width}},
      {{"make-performance-fixture", "--output", "o.mkv", "--width", "+16", "--height", "16", "--frames", "1"},
       {2, "", invalid_width}},
      {{"make-performance-fixture", "--output", "o.mkv", "--width", "16", "--height", "16", "--frames", "0"},
       {2, "", "veltrane-cli: invalid request: --frames must be a complete in-range integer\n"}},
      {{"frame-index", "--input", "a.mkv", "--video-stream", "-0"},
       {2, "", "veltrane-cli: invalid request: --video-stream must be a complete in-range integer\n"}},
      {{"frame-index", "--input", "a.mkv", "--video-stream"}, {2, "", "incomplete frame-index option\n"}},
      {{"frame", "--input", "a.mkv", "--frame", "x", "--max-decode", "1"},
       {2, "", "veltrane-cli: invalid request: --frame must be a complete in-range integer\n"}},
      {{"frame", "--input", "a.mkv", "--frame", "x", "--max-decode", "-1"},
       {2, "", "veltrane-cli: invalid request: --max-decode must be a complete in-range integer\n"}},
      {{"frame", "--input", "missing.mkv", "--frame", "0"}, {4, "{\"error\":\"avformat_open_input failed\"}\n", ""}},
      {{"seek-stress", "--input", "a.mkv", "--iterations", "+1"},
       {5, "", "seek validation failed: --iterations must be a complete in-range integer\n"}},
      {{"seek-stress", "--input", "missing.mkv", "--iterations", "1"},
       {5,
        "{\"schema\":\"seek-validation-report-v1\",\"status\":\"FAILED\",\"error\":\"video decoder could not be "
        "opened\"}\n",
        ""}},
      {{"preview", "--input", "a.mkv", "--frame", "0x1"},
       {2, "", "veltrane-cli: invalid request: --frame must be a complete in-range integer\n"}},
      {{"preview", "--input", "missing.mkv", "--frame", "1", "--bgra"},
       {4, "", "preview decode/conversion/publish failed\n"}},
      {{"preview", "--input", "a.mkv"},
       {2, "", "usage: veltrane-cli preview --input <container> --frame <index> [--bgra]\n"}},
      {{"frame", "--input", "a.mkv"},
       {2, "", "usage: veltrane-cli frame --input <container> --frame <index> [--max-decode N]\n"}},
      {{"frame-index", "--input", "a.mkv", "--stream", "0"},
       {2, "", "usage: veltrane-cli frame-index --input <container> [--video-stream N] [--cache path]\n"}},
      {{"--help"}, {0, cli::cli_help(cli::cli_subcommands()), ""}},
      {{"--help", "probe"}, {0, bootstrap, ""}},
  };
  for (const Case& c : cases) expect_run(c.args, c.expected);
}

// --help: every subcommand with its options in the order they must be given,
// and where the reference is.
TEST(CliProcess, HelpListsEverySubcommand) {
  // The text is built in this process from the same table the program dispatches on. The sample
  // lines fix the notation: V stands for a value, square brackets mark an optional part, and
  // braces a set in free order.
  const std::string help = cli::cli_help(cli::cli_subcommands());
  EXPECT_NE(help.find("docs/reference.md"), std::string::npos);
  const std::string lines[] = {
      "  probe --input V\n",
      "  audio-pcm --input V --max-frames V\n",
      "  frame --input V --frame V [--max-decode V]\n",
      "  sync {--audio-pts V --video-pts V --tolerance V --audio-num V --audio-den V --video-num V --video-den V} "
      "(every one, in any order)\n",
      "  validate-render-report --report V --validation V --audio-validation V --output V\n",
  };
  for (const std::string& line : lines) EXPECT_NE(help.find(line), std::string::npos) << line;
  // Walks the whole table, so a new subcommand that is missing from the help fails here without a
  // change to the test.
  for (const cli::Subcommand& subcommand : cli::cli_subcommands()) {
    EXPECT_NE(help.find("  " + std::string(subcommand.word)), std::string::npos) << subcommand.word;
  }
}

// Uses the same kind of clip in two containers, because the exact frame lookup is checked on the
// transport stream and the previews on the Matroska file. The B pictures make decode order differ
// from display order, so an index that counted packets would give wrong frames.
TEST(CliProcess, PreviewFrameAndSeekStress) {
  const ScratchFolder scratch;
  ::setenv("LOCALAPPDATA", (scratch / "cache").c_str(), 1);
  ClipOptions options;
  options.frames = 30;
  options.b_frames = 2;
  const fs::path clip = scratch / "clip.mkv";
  make_test_clip(clip, options);
  options.frames = 30;
  const fs::path ts = scratch / "clip.ts";
  make_test_clip(ts, options);

  struct Case {
    const char* flag;
    const char* line;
  };
  // The sizes follow from a 64x64 picture with four bytes per pixel: the stride is 64 * 4 = 256
  // and the picture 256 * 64 = 16384 bytes. Both flags give the same layout and differ only in the
  // colour mode and the tone_mapped field.
  const Case cases[] = {
      {"--bgra",
       "{\"schema\":\"preview-frame-v1\",\"sequence\":3,\"frame_index\":3,\"width\":64,\"height\":64,\"stride\":256,"
       "\"pixel_format\":28,\"pixels\":16384,\"display_color_mode\":\"source-bgra\",\"tone_mapped\":false,"
       "\"acknowledged\":true}\n"},
      {"--tone-map-sdr",
       "{\"schema\":\"preview-frame-v1\",\"sequence\":3,\"frame_index\":3,\"width\":64,\"height\":64,\"stride\":256,"
       "\"pixel_format\":28,\"pixels\":16384,\"display_color_mode\":\"tone-mapped-sdr\",\"tone_mapped\":true,"
       "\"acknowledged\":true}\n"},
  };
  for (const Case& c : cases) {
    expect_run({"preview", "--input", clip.string(), "--frame", "3", c.flag}, {0, c.line, ""});
  }
  // Any other word at argv[6] leaves the picture as decoded (4:2:0, 6144 bytes).
  const ProgramRun decoded = run_cli({"preview", "--input", clip.string(), "--frame", "3", "--other"});
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_NE(decoded.out.find("\"pixel_format\":0,\"pixels\":6144,\"display_color_mode\":\"source\""),
            std::string::npos)
      << decoded.out;
  // The clip has 30 frames with indices 0 to 29, so 30 is the first index past the end.
  expect_run({"preview", "--input", clip.string(), "--frame", "30", "--bgra"},
             {4, "", "preview decode/conversion/publish failed\n"});

  const ProgramRun frame = run_cli({"frame", "--input", ts.string(), "--frame", "17", "--max-decode", "0"});
  EXPECT_EQ(frame.exit_code, 0);
  const JsonValue report = parse_json_or_throw(frame.out);
  // The expected time is entry 17 of the sorted presentation times. Sorting puts the B pictures
  // into display order, which is what the frame index counts.
  EXPECT_EQ(report["pts"].integer(), probe_sorted_video_values(ts, "frame=pts")[17]);
  // Leaving out --max-decode must give the same output as 0.
  EXPECT_EQ(run_cli({"frame", "--input", ts.string(), "--frame", "17"}).out, frame.out);

  EXPECT_EQ(run_cli({"seek-stress", "--input", clip.string(), "--iterations", "50"}).exit_code, 0);
  const ProgramRun stress = run_cli({"seek-stress", "--input", ts.string(), "--iterations", "50"});
  // The same number of iterations that passes on the Matroska clip is expected to fail on the
  // transport stream. This run therefore covers the failing exit code and the field that names the
  // frame.
  EXPECT_EQ(stress.exit_code, 5);
  EXPECT_NE(stress.out.find("\"status\":\"FAILED\""), std::string::npos) << stress.out;
  EXPECT_NE(stress.out.find("\"failed_frame_index\""), std::string::npos) << stress.out;
}

TEST(CliProcess, VersionsNameWhatThisBuildLinks) {
  using namespace veltrane::media;
  // The leading literals and the project version macro are joined by the preprocessor's string
  // concatenation before the first plus sign, so that macro must expand to a string literal. The
  // order of the lines is part of the expectation, because the whole output is compared.
  const std::string expected =
      "veltrane-cli " VELTRANE_TEST_PROJECT_VERSION "\nffmpeg " + std::string(ffmpeg::ffmpeg_version()) + "\nx264 " +
      std::string(ffmpeg::x264_version()) + "\nx265 " + std::string(ffmpeg::x265_version()) + "\nlibaom " +
      std::string(ffmpeg::libaom_version()) + "\nlibvpx " + std::string(ffmpeg::libvpx_version()) +
      "\nlibdovi none (built-in RPU writer)\nqt none\nrenderer none\ntests GoogleTest " + VELTRANE_TEST_GTEST_VERSION +
      "\n";
  expect_run({"--versions"}, {0, expected, ""});
  expect_run({"--versions", "ignored", "words"}, {0, expected, ""});
  // ffprobe comes from the same FFmpeg build the program links.
  const ProgramRun ffprobe = run_program({"ffprobe", "-hide_banner", "-version"});
  // The space after the version matters: without it an expected 1.2 would also accept a program
  // that reports 1.20.
  EXPECT_EQ(ffprobe.out.rfind("ffprobe version " + std::string(ffmpeg::ffmpeg_version()) + " ", 0), 0u) << ffprobe.out;
}

TEST(CliProcess, CodecCapabilitiesPrintsTheReport) {
  std::string report;
  // The report is built once in this process and once by the program, and the two texts must
  // agree. Capturing the output keeps the encoder's own messages out of the test log.
  capture_output([&] { report = veltrane::media::boundary::codec_capabilities_report(); });
  // This build has every decoder and encoder the report asks for.
  ASSERT_NE(report.find("\"status\":\"PASSED\""), std::string::npos) << report;
  const ProgramRun run = run_cli({"codec-capabilities"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // libx265 talks on standard error while it opens; standard output holds the report alone.
  EXPECT_EQ(run.out, report + "\n");
  EXPECT_EQ(parse_json_or_throw(run.out)["schema"].text, "codec-capabilities-v1");
}

TEST(CliProcess, HdrSequenceReportsPrintTheEngineReports) {
  using namespace veltrane::media;
  const ScratchFolder dir;
  const fs::path clip = dir / "main10.mkv";
  // Starts as a failure value, so the assertion below cannot pass unless the writer has run and
  // returned 0.
  int written = -1;
  // libx265 talks on standard error while it encodes.
  capture_output([&] { written = cli::write_main10_test_mkv(clip.string(), 64, 64, 5, false); });
  ASSERT_EQ(written, 0);

  struct Case {
    const char* word;
    std::string (*report)(const fs::path&);
    long long coverage;  // HDR10+ on every picture, no Dolby Vision RPU
  };
  // The same five-packet clip serves both rows. It carries HDR10+ on each picture and no Dolby
  // Vision data, so the coverage is 5 in one report and 0 in the other while video_packets stays
  // 5.
  const Case cases[] = {
      {"hdr10plus-sequence", boundary::hdr10plus_sequence_report, 5},
      {"dovi-rpu-sequence", boundary::dovi_rpu_sequence_report, 0},
  };
  for (const Case& c : cases) {
    const std::string report = c.report(clip);
    const JsonValue parsed = parse_json_or_throw(report);
    EXPECT_EQ(parsed["schema"].text, std::string(c.word) + "-v1");
    EXPECT_EQ(parsed["video_packets"].integer(), 5);
    EXPECT_EQ(parsed["coverage"].integer(), c.coverage) << report;
    // The exact output is compared with the report function's text plus one newline. The separate
    // checks of schema, packets and coverage are needed because an equal pair of wrong reports
    // would pass this one.
    expect_run({c.word, "--input", clip.string()}, {0, report + "\n", ""});

    // A file that is not there is an empty report that still passes.
    expect_run({c.word, "--input", (dir / "missing.mkv").string()},
               {0,
                "{\"schema\":\"" + std::string(c.word) +
                    "-v1\",\"status\":\"PASSED\",\"video_packets\":0,\"payloads\":[],\"coverage\":0}\n",
                ""});
  }
}

TEST(CliProcess, PacketReportSubcommands) {
  using namespace veltrane::media;
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 10;
  options.audio = {AudioTrack{}};  // AAC
  const std::string clip = (dir / "clip.mkv").string();
  make_test_clip(clip, options);
  ClipOptions hevc;
  hevc.video = VideoCodec::hevc;
  hevc.frames = 3;
  make_test_clip(dir / "hevc.mkv", hevc);
  MediaCopyChanges with_record;
  // The Dolby Vision configuration record is added while the HEVC clip is copied. The source clip
  // stays without one and serves below as the file that has no audio.
  with_record.stream = [](AVStream& stream) { add_dolby_vision_record(stream, 8, 4, 1); };
  const std::string dovi = (dir / "dovi.mkv").string();
  copy_media_file(dir / "hevc.mkv", dovi, with_record);
  const fs::path fifo = dir / "pipe.ts";
  // A FIFO without a writer blocks a plain open. The rows that use it must come back with an error
  // report, so they also show that no subcommand hangs on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string pipe = fifo.string();
  const std::string end_message = "veltrane-cli: invalid request: --video-end-pts must be a complete in-range integer\n";

  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  // The audio-timing rows fix how its options are read. In "1 x --max-packets 3" the stray word is
  // skipped and the last value wins, giving 3. A final --max-packets without a value is ignored,
  // which leaves the earlier 2 or the default 8. For audio-select an empty window on a missing
  // file exits with 2, so the window is checked before the file is opened, and 9223372036854775808
  // is one past the largest signed 64-bit value.
  const std::vector<Case> cases = {
      {{"dovi-config", "--input", dovi}, {0, probe::dovi_config_report(dovi) + "\n", ""}},
      {{"dovi-config", "--input", clip},
       {5, "{\"schema\":\"dovi-config-v1\",\"status\":\"FAILED\",\"present\":false}\n", ""}},
      {{"dovi-config", "--input", pipe},
       {5, "{\"schema\":\"dovi-config-v1\",\"status\":\"FAILED\",\"present\":false}\n", ""}},
      {{"av-drift", "--input", clip}, {0, probe::measure_av_drift(clip) + "\n", ""}},
      {{"av-drift", "--input", pipe}, {4, "{\"error\":\"drift input open failed\"}\n", ""}},
      {{"av-drift", "--input", (dir / "hevc.mkv").string()},
       {4, "{\"error\":\"drift requires audio and video\"}\n", ""}},
      {{"audio-timing", "--input", clip}, {0, probe::probe_audio_timing(clip, 8) + "\n", ""}},
      {{"audio-timing", "--input", clip, "--max-packets", "1", "x", "--max-packets", "3"},
       {0, probe::probe_audio_timing(clip, 3) + "\n", ""}},
      {{"audio-timing", "--input", clip, "--max-packets", "2", "--max-packets"},
       {0, probe::probe_audio_timing(clip, 2) + "\n", ""}},
      {{"audio-timing", "--input", clip, "--max-packets"}, {0, probe::probe_audio_timing(clip, 8) + "\n", ""}},
      {{"audio-timing", "--input", pipe}, {4, "{\"error\":\"avformat_open_input failed\"}\n", ""}},
      {{"audio-timing", "--input", clip, "--max-packets", "-1"},
       {2, "", "veltrane-cli: invalid request: --max-packets must be a complete in-range integer\n"}},
      {{"audio-select", "--input", clip, "--video-start-pts", "100", "--video-end-pts", "300"},
       {0, probe::select_audio_packets(clip, 100, 300) + "\n", ""}},
      {{"audio-select", "--input", pipe, "--video-start-pts", "0", "--video-end-pts", "10"},
       {4, "{\"error\":\"input open failed\"}\n", ""}},
      {{"audio-select", "--input", (dir / "missing.mkv").string(), "--video-start-pts", "5", "--video-end-pts", "5"},
       {2, "{\"error\":\"video end PTS must be greater than video start PTS\"}\n", ""}},
      {{"audio-select", "--input", clip, "--video-start-pts", "x", "--video-end-pts", "9223372036854775808"},
       {2, "", end_message}},
      {{"audio-select", "--input", clip, "--video-start-pts", "x", "--video-end-pts", "10"},
       {2, "", "veltrane-cli: invalid request: --video-start-pts must be a complete in-range integer\n"}},
      // Shapes that match no row print the no-match line.
      {{"av-drift", "--input", clip, "x"}, {0, bootstrap, ""}},
      {{"dovi-config"}, {0, bootstrap, ""}},
      {{"audio-timing", "--input"}, {0, bootstrap, ""}},
      {{"audio-select", "--input", clip, "--video-end-pts", "2", "--video-start-pts", "1"}, {0, bootstrap, ""}},
  };
  for (const Case& c : cases) expect_run(c.args, c.expected);
  // The expected text in the first row comes from the same function, so the table alone would
  // accept two equal failure reports. This check makes sure the report is a passing one.
  EXPECT_NE(probe::dovi_config_report(dovi).find("\"status\":\"PASSED\""), std::string::npos);
}

// Runs the same input through the CLI and directly through the worker, so the tests can compare
// what the CLI passes on with what the worker says. The environment variable is set in this
// process and inherited by the programs it starts.
class CliProbe : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", (dir_ / "cache").c_str(), 1); }

  ProgramRun run_worker_probe(const fs::path& path) {
    return run_program({VELTRANE_WORKER_PATH, "--probe", "--input", path.string()});
  }

  const ScratchFolder dir_;
};

TEST_F(CliProbe, PrintsTheWorkersReport) {
  ClipOptions options;
  options.frames = 5;
  options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
  const fs::path clip = dir_ / "clip.mkv";
  make_test_clip(clip, options);

  const ProgramRun run = run_cli({"probe", "--input", clip.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const ProgramRun worker = run_worker_probe(clip);
  ASSERT_EQ(worker.exit_code, 0) << worker.err;
  // Both outputs must match byte for byte, so the CLI may neither reformat nor add to the worker's
  // report.
  EXPECT_EQ(run.out, worker.out);
  const JsonValue report = parse_json_or_throw(run.out);
  EXPECT_EQ(report["schema"].text, "probe-v1");
  // One video and one audio stream.
  EXPECT_EQ(report["stream_count"].integer(), 2);
}

TEST_F(CliProbe, Failures) {
  // A file FFmpeg cannot open leaves its error report and fails the run.
  const fs::path noise = dir_.write("noise.mkv", std::string(3000, '\x21'));
  const std::string cannot_open = "{\"error\":\"FFmpeg could not open input\",\"detail\":\"input " + noise.string() +
                                  " does not open as media: Invalid data found when processing input\"}\n";
  const ProgramRun unreadable = run_cli({"probe", "--input", noise.string()});
  // This failure puts a JSON report on standard output. The cases below exit with the same code 4
  // but leave standard output empty and explain themselves on standard error.
  EXPECT_EQ(unreadable.exit_code, 4);
  EXPECT_EQ(unreadable.out, cannot_open);
  EXPECT_EQ(run_worker_probe(noise).out, cannot_open);

  // The fingerprint refuses these before FFmpeg sees them; the handler reports it.
  const fs::path fifo = dir_ / "pipe.mkv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Each pair holds a path and the words expected after it in the message. The folder and the FIFO
  // exist, so the cause has to tell them apart from a missing file.
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "missing.mkv", " does not exist"}, {dir_.path(), " is a folder, not a file"}, {fifo, " is not a regular file"}};
  for (const auto& [path, cause] : cases) {
    expect_run({"probe", "--input", path.string()},
               {4, "", "probe failed: source is not a regular file: " + path.string() + cause + "\n"});
  }
}

class CliIndex : public ::testing::Test {
 protected:
  // An x265 stream: IDR first, then CRA pictures every 8 (open GOPs with B
  // pictures). Encoded once; each test works on its own copy.
  fs::path hevc_stream() {
    // The static is filled by the first test that calls this and keeps only the bytes, because the
    // scratch folder inside the lambda is gone when it returns. Later tests in the same process
    // skip the slow encode.
    static const std::string bytes = [] {
      const ScratchFolder scratch;
      ClipOptions options;
      options.video = VideoCodec::hevc;
      options.frames = 24;
      options.gop = 8;
      options.closed_gop = false;
      options.b_frames = 2;
      make_test_clip(scratch / "clip.hevc", options);
      return read_file(scratch / "clip.hevc");
    }();
    // A copy in the test's own folder lets a test change the file's time or cut it without
    // affecting the shared bytes.
    return dir_.write("clip.hevc", bytes);
  }

  const ScratchFolder dir_;
};

TEST_F(CliIndex, IndexesEveryPictureWithItsRandomAccess) {
  const fs::path source = hevc_stream();
  const ProgramRun run = run_cli({"index", "--input", source.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The program ends its output with one newline that is not part of the envelope, so it is
  // checked and then removed before parsing.
  ASSERT_EQ(run.out.back(), '\n');
  const std::string envelope = run.out.substr(0, run.out.size() - 1);
  // Only the leading fields are wanted here. The text is cut before source_identity and given a
  // closing brace, which makes a small complete object that json_field can read.
  EXPECT_EQ(veltrane::core::json_field(envelope.substr(0, envelope.find(",\"source_identity\"")) + "}", "schema"),
            "index-cache-v3");
  const auto units = parse_hevc_access_units(veltrane::media::index::index_payload_from_cache(envelope));
  ASSERT_TRUE(units.has_value()) << envelope;

  // ffprobe parses the raw stream into one packet per picture, in decode order.
  const VideoFrameProbe probe = probe_video_frames(source);
  // The sizes must agree first, because the loop below uses one index for both the units and the
  // probe's flags.
  ASSERT_EQ(units->size(), probe.packet_key_flags.size());
  ASSERT_EQ(probe.packet_key_flags.substr(0, 1), "K");
  std::size_t cra_pictures = 0;
  for (std::size_t i = 0; i < units->size(); ++i) {
    const auto& unit = (*units)[i];
    EXPECT_EQ(unit.random_access, probe.packet_key_flags[i] == 'K') << i;
    if (!unit.random_access) continue;
    // An IDR (with or without leading pictures), then CRA pictures.
    if (i == 0) {
      // In HEVC the NAL unit types 19 and 20 are the two IDR kinds and 21 is CRA. The first
      // picture must be an IDR, and only it counts as closed random access, since pictures that
      // follow a CRA may refer to earlier ones.
      EXPECT_TRUE(unit.random_access_nal_type == 19 || unit.random_access_nal_type == 20) << unit.random_access_nal_type;
    } else {
      EXPECT_EQ(unit.random_access_nal_type, 21u) << i;
    }
    EXPECT_EQ(unit.closed_random_access, i == 0) << i;
    cra_pictures += i == 0 ? 0 : 1;
  }
  // 24 pictures with a random access point every 8 start groups at 0, 8 and 16. The first is the
  // IDR, which leaves two CRA pictures.
  EXPECT_EQ(cra_pictures, 2u);
  // The last unit must reach the end of the file, so no trailing bytes are left out of the index.
  EXPECT_EQ((*units).back().last_nal_end, fs::file_size(source));

  // --output writes what index prints, the last --output wins.
  const fs::path cache = dir_ / "clip.json";
  // The second --output replaces the first, and the first path must not be created at all.
  expect_run({"index", "--input", source.string(), "--output", (dir_ / "first.json").string(), "--output",
              cache.string()},
             {0, "indexed " + source.string() + " -> " + cache.string() + "\n", ""});
  EXPECT_EQ(read_file(cache), run.out);
  EXPECT_FALSE(fs::exists(dir_ / "first.json"));
  // --output without a value, or with an empty one, prints instead.
  expect_run({"index", "--input", source.string(), "--output"}, {0, run.out, ""});
  expect_run({"index", "--input", source.string(), "--output", ""}, {0, run.out, ""});
}

// Takes one cache through its states in order, and each step relies on the one before. The cache
// is fresh, then stale after a change of the source's time, rebuilt, valid again, damaged and
// rebuilt once more. The two repair messages tell whether a rebuild took place, as both exit with
// 0.
TEST_F(CliIndex, ValidateTouchRepairValidate) {
  const fs::path source = hevc_stream();
  const fs::path cache = dir_ / "clip.json";
  ASSERT_EQ(run_cli({"index", "--input", source.string(), "--output", cache.string()}).exit_code, 0);
  const std::vector<std::string> validate = {"validate-index", "--input", source.string(), "--index", cache.string()};
  const std::vector<std::string> repair = {"repair-index", "--input", source.string(), "--index", cache.string()};

  expect_run(validate, {0, validation("VALID", "cache checksum and source fingerprint match"), ""});
  // Only the modification time moves and the content stays the same, which is already enough for
  // the fingerprint to differ.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(2));
  expect_run(validate, {5, validation("STALE_SOURCE", "source fingerprint changed"), ""});
  expect_run(repair, {0, validation("VALID", "cache rebuilt atomically from source"), ""});
  expect_run(validate, {0, validation("VALID", "cache checksum and source fingerprint match"), ""});
  // Repairing a valid cache answers with the validation message and not with the rebuild message.
  expect_run(repair, {0, validation("VALID", "cache checksum and source fingerprint match"), ""});

  // A damaged cache is CORRUPT; repair rebuilds it.
  std::string text = read_file(cache);
  // Changes one byte in the middle and keeps the length. A '1' becomes '2' and anything else
  // becomes '1', so the byte differs whatever stood there.
  text[text.size() / 2] = text[text.size() / 2] == '1' ? '2' : '1';
  dir_.write("clip.json", text);
  const ProgramRun damaged = run_cli(validate);
  EXPECT_EQ(damaged.exit_code, 5);
  EXPECT_NE(damaged.out.find("\"status\":\"CORRUPT\""), std::string::npos) << damaged.out;
  expect_run(repair, {0, validation("VALID", "cache rebuilt atomically from source"), ""});
}

TEST_F(CliIndex, BadInputExits) {
  const fs::path source = hevc_stream();
  const std::string missing = (dir_ / "missing.hevc").string();
  const std::string absent_folder_cache = (dir_ / "absent" / "clip.json").string();
  const std::string missing_cache = (dir_ / "missing.json").string();
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  // The same kind of fault has different codes by subcommand. A cache path that cannot be written
  // gives 2 from index, but 5 with an IO_ERROR report from repair-index. An unreadable source
  // gives 4 from index and 5 from repair-index.
  const std::vector<Case> cases = {
      {{"index", "--input", missing}, {4, "", "index generation failed\n"}},
      {{"index", "--input", missing, "--output", missing_cache}, {4, "", "index generation failed\n"}},
      {{"index", "--input", dir_.path().string()}, {4, "", "index generation failed\n"}},
      {{"index", "--input", source.string(), "--output", absent_folder_cache},
       {2, "", "cannot write index: " + absent_folder_cache + "\n"}},
      {{"validate-index", "--input", source.string(), "--index", missing_cache},
       {2, "", "cannot open index: " + missing_cache + "\n"}},
      {{"validate-index", "--input", source.string(), "--index", dir_.path().string()},
       {2, "", "cannot open index: " + dir_.path().string() + "\n"}},
      {{"repair-index", "--input", source.string(), "--index", absent_folder_cache},
       {5, validation("IO_ERROR", "cache rebuild or atomic replacement failed"), ""}},
      {{"repair-index", "--input", missing, "--index", missing_cache},
       {5, validation("IO_ERROR", "cache rebuild or atomic replacement failed"), ""}},
  };
  for (const Case& c : cases) expect_run(c.args, c.expected);
  // Only the source remains in the folder, so the failed runs left neither a cache nor a work file
  // behind.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"clip.hevc"});

  // Garbage and a truncated stream index to fewer pictures, never a failure.
  const std::string garbage = dir_.write("garbage.hevc", std::string(4096, '\x5a')).string();
  const ProgramRun none = run_cli({"index", "--input", garbage});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_NE(none.out.find("\"input_bytes\":4096,\"access_units\":[]"), std::string::npos) << none.out;
  const std::string whole = read_file(source);
  const std::string cut = dir_.write("cut.hevc", whole.substr(0, whole.size() / 2)).string();
  const ProgramRun half = run_cli({"index", "--input", cut});
  ASSERT_EQ(half.exit_code, 0);
  const auto all = parse_hevc_access_units(
      veltrane::media::index::index_payload_from_cache(run_cli({"index", "--input", source.string()}).out.substr(0)));
  const auto some = parse_hevc_access_units(veltrane::media::index::index_payload_from_cache(half.out));
  // Both results must be present before they are dereferenced, and back() below also needs at
  // least one unit from the shortened stream.
  ASSERT_TRUE(all && some);
  EXPECT_LT(some->size(), all->size());
  // The last indexed byte must lie inside the shortened file, so the index does not claim data
  // beyond the cut.
  EXPECT_LE(some->back().last_nal_end, whole.size() / 2);
}

TEST(CliProcess, FrameIndexRulesAndCache) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 6;
  const fs::path clip = dir / "clip.mkv";
  make_test_clip(clip, options);
  const fs::path cache = dir / "frames.json";

  const ProgramRun plain = run_cli({"frame-index", "--input", clip.string()});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.rfind("{\"schema\":\"video-frame-index-v2\"", 0), 0u) << plain.out;
  // Adding a cache path and naming stream 0 must not change the printed index. The run differs
  // from the plain one only by the cache file it leaves.
  const ProgramRun cached =
      run_cli({"frame-index", "--input", clip.string(), "--cache", cache.string(), "--video-stream", "0"});
  EXPECT_EQ(cached.exit_code, 0) << cached.err;
  EXPECT_EQ(cached.out, plain.out);
  EXPECT_TRUE(fs::exists(cache));

  // The clip was made with only a video stream, so stream 1 does not exist. That is an error
  // report with 5 and not a usage error, because the number itself is well formed.
  const ProgramRun no_stream = run_cli({"frame-index", "--input", clip.string(), "--video-stream", "1"});
  EXPECT_EQ(no_stream.exit_code, 5);
  EXPECT_NE(no_stream.out.find("\"error\""), std::string::npos) << no_stream.out;
  const ProgramRun missing = run_cli({"frame-index", "--input", (dir / "missing.mkv").string()});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_NE(missing.out.find("\"error\""), std::string::npos) << missing.out;
}

TEST(CliProcess, FixtureSubcommands) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 10;
  AudioTrack pcm;
  pcm.codec = AudioCodec::pcm;
  options.audio = {pcm};
  const std::string source = (dir / "source.mkv").string();
  make_test_clip(source, options);
  const std::string missing = (dir / "missing.mkv").string();
  // Gives paths in the scratch folder. The companion below puts them into a subfolder that is
  // never created, so that opening the output must fail.
  const auto out = [&](const char* name) { return (dir / name).string(); };
  const auto absent = [&](const char* name) { return (dir / "absent" / name).string(); };

  expect_run({"make-performance-fixture", "--output", out("perf.mkv"), "--width", "16", "--height", "32", "--frames",
              "2"},
             {0,
              "{\"schema\":\"performance-fixture-v1\",\"status\":\"PASSED\",\"result\":0,\"width\":16,\"height\":32,"
              "\"frames\":2}\n",
              ""});
  EXPECT_EQ(probe_video_frames(out("perf.mkv")).frame_types.size(), 2u);
  const ProgramRun perf_failed = run_cli({"make-performance-fixture", "--output", absent("perf.mkv"), "--width", "16",
                                          "--height", "16", "--frames", "1"});
  EXPECT_EQ(perf_failed.exit_code, 5);
  // Only the minus sign of the result is compared, as the exact error number is not part of the
  // expectation.
  EXPECT_EQ(perf_failed.out.rfind("{\"schema\":\"performance-fixture-v1\",\"status\":\"FAILED\",\"result\":-", 0), 0u)
      << perf_failed.out;

  expect_run({"make-ad-fixture", "--output", out("ad.mkv")}, {0, "{\"schema\":\"ad-fixture-v1\",\"status\":\"PASSED\"}\n", ""});
  EXPECT_EQ(probe_video_frames(out("ad.mkv")).frame_types.size(), 60u);
  expect_run({"make-ad-fixture", "--output", absent("ad.mkv")},
             {5, "{\"schema\":\"ad-fixture-v1\",\"status\":\"FAILED\"}\n", ""});

  // "TRUE" is not "true" and therefore leaves captions off. The final --transfer has no value and
  // falls back to bt709. Neither is an error, so the report is the place to see which settings
  // were used.
  expect_run({"make-boundary-fixture", "--output", out("b.mkv"), "--codec", "h264", "--pixel-format", "yuv420p",
              "--captions", "TRUE", "--transfer"},
             {0,
              "{\"schema\":\"boundary-format-fixture-v1\",\"status\":\"PASSED\",\"result\":0,\"codec\":\"h264\","
              "\"pixel_format\":\"yuv420p\",\"transfer\":\"bt709\",\"captions\":false}\n",
              ""});
  EXPECT_EQ(probe_video_frames(out("b.mkv")).codec_name, "h264");
  // An unknown option exits with 2 and prints nothing on either stream, and the check that follows
  // shows that no output was started.
  expect_run({"make-boundary-fixture", "--output", out("never.mkv"), "--size", "8"}, {2, "", ""});
  EXPECT_FALSE(fs::exists(out("never.mkv")));
  const ProgramRun boundary_failed = run_cli({"make-boundary-fixture", "--output", absent("b.mkv")});
  EXPECT_EQ(boundary_failed.exit_code, 5);
  EXPECT_NE(boundary_failed.out.find("\"status\":\"FAILED\""), std::string::npos) << boundary_failed.out;

  const ProgramRun dolby = run_cli({"make-dolby-e-fixture", "--output", out("carrier.s337m")});
  EXPECT_EQ(dolby.exit_code, 0);
  EXPECT_NE(dolby.out.find("\"status\":\"PASSED\""), std::string::npos) << dolby.out;
  const ProgramRun dolby_failed = run_cli({"make-dolby-e-fixture", "--output", absent("carrier.s337m")});
  EXPECT_EQ(dolby_failed.exit_code, 5);
  EXPECT_NE(dolby_failed.out.find("\"status\":\"FAILED\""), std::string::npos) << dolby_failed.out;

  const ProgramRun multitrack = run_cli({"make-multitrack-fixture", "--input", source, "--output", out("m.mkv")});
  EXPECT_EQ(multitrack.exit_code, 0) << multitrack.out;
  EXPECT_EQ(multitrack.out.rfind("{\"schema\":\"m11-fixture-v1\"", 0), 0u) << multitrack.out;
  // A missing source gives 4 with an error object here, while the generators above that take no
  // input exit with 5 when their output cannot be written.
  expect_run({"make-multitrack-fixture", "--input", missing, "--output", out("m2.mkv")},
             {4, "{\"error\":\"fixture input open failed\"}\n", ""});

  const ProgramRun subtitle = run_cli({"make-dvd-subtitle-fixture", "--input", source, "--output", out("s.mkv")});
  EXPECT_EQ(subtitle.exit_code, 0) << subtitle.out;
  EXPECT_NE(subtitle.out.find("\"status\":\"PASSED\""), std::string::npos) << subtitle.out;
  const ProgramRun subtitle_failed =
      run_cli({"make-dvd-subtitle-fixture", "--input", missing, "--output", out("s2.mkv")});
  EXPECT_EQ(subtitle_failed.exit_code, 4);
  EXPECT_EQ(subtitle_failed.out.rfind("{\"error\":", 0), 0u) << subtitle_failed.out;
}

// The whole-file copies through the program: the export audits and hands over,
// never over an existing file; the copy's error object fails the run with 4.
TEST(CliProcess, WholeFileCopySubcommands) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 10;
  options.audio = {{AudioCodec::aac, 48000, 2, 96000, "", ""}};
  const fs::path clip = dir / "clip.mkv";
  make_test_clip(clip, options);
  const fs::path exported = dir / "exported.mkv";

  const ProgramRun first = run_cli({"export-mkv", "--input", clip.string(), "--output", exported.string()});
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("\"schema\":\"export-report-v1\",\"status\":\"PASSED\""), std::string::npos) << first.out;
  // Keeps the delivered bytes so that the refused second export can be shown to have left them
  // unchanged, and not merely to have reported a failure.
  const std::string delivered = read_file(exported);

  const ProgramRun again = run_cli({"export-mkv", "--input", clip.string(), "--output", exported.string()});
  EXPECT_EQ(again.exit_code, 5);
  // The refusal comes from the prepare phase, when the existing file is noticed.
  EXPECT_NE(again.out.find("\"phase\":\"prepare\""), std::string::npos) << again.out;
  EXPECT_EQ(read_file(exported), delivered);

  const ProgramRun audit = run_cli({"validate-copy-mkv", "--input", clip.string(), "--output", exported.string()});
  EXPECT_EQ(audit.exit_code, 0) << audit.out;

  const fs::path copied = dir / "copied.mkv";
  const ProgramRun copy = run_cli({"copy-mkv", "--input", clip.string(), "--output", copied.string()});
  EXPECT_EQ(copy.exit_code, 0) << copy.out;
  EXPECT_EQ(copy.out.find("\"error\""), std::string::npos) << copy.out;
  const ProgramRun missing =
      run_cli({"copy-mkv", "--input", (dir / "absent.mkv").string(), "--output", (dir / "never.mkv").string()});
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_NE(missing.out.find("\"error\""), std::string::npos) << missing.out;
  EXPECT_FALSE(fs::exists(dir / "never.mkv"));
  // Adding "x" to the clip's path names a file that does not exist, so the audit has no copy to
  // compare and exits with 5.
  const ProgramRun mismatch = run_cli({"validate-copy-mkv", "--input", clip.string(), "--output", clip.string() + "x"});
  EXPECT_EQ(mismatch.exit_code, 5);
}

// The audio window copy, the mux and their audits through the program: the
// exit rules, the end value named first when both are malformed, and every
// failure leaving the file at the output path as it was.
TEST(CliProcess, AudioWindowAndMuxSubcommands) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 75;
  options.audio.resize(1);  // AAC
  const fs::path clip = dir / "clip.mkv";
  make_test_clip(clip, options);
  const fs::path window = dir / "window.mkv";
  const fs::path muxed = dir / "muxed.mkv";
  // Builds the argument list for both the copy and its audit. They take the same options, so a
  // window can be copied and then audited with only the first word changed.
  auto window_args = [&](const char* word, const fs::path& output, const std::string& start, const std::string& end) {
    return std::vector<std::string>{word, "--input", clip.string(), "--output", output.string(),
                                    "--video-start-pts", start, "--video-end-pts", end};
  };
  // Without a sound file the audio window made by this test is used, so `window` must have been
  // written before any run that relies on the default.
  auto mux_args = [&](const char* word, const fs::path& video, const fs::path& output,
                      const fs::path& audio = fs::path()) {
    const fs::path& sound = audio.empty() ? window : audio;
    return std::vector<std::string>{word, "--video", video.string(), "--audio", sound.string(), "--output",
                                    output.string()};
  };

  const ProgramRun copy = run_cli(window_args("copy-audio-window", window, "1000", "2000"));
  EXPECT_EQ(copy.exit_code, 0) << copy.out << copy.err;
  EXPECT_EQ(copy.out.rfind("{\"schema\":\"audio-copy-report-v1\",", 0), 0U) << copy.out;
  EXPECT_EQ(run_cli(window_args("validate-audio-copy", window, "1000", "2000")).exit_code, 0);
  // The file holds the window from 1000 to 2000. Auditing it as one that starts at 1500 must fail,
  // which shows that the audit compares against the requested window.
  const ProgramRun other = run_cli(window_args("validate-audio-copy", window, "1500", "2000"));
  EXPECT_EQ(other.exit_code, 5);
  EXPECT_NE(other.out.find("\"status\":\"FAILED VALIDATION\""), std::string::npos) << other.out;

  // Every output of the mux passes its audit: an audio window cut from the
  // clip, and MP4 pictures with B-frames beside an AAC file whose priming
  // packet sits before 0.
  ClipOptions pictures;
  pictures.frames = 50;
  pictures.gop = 25;
  pictures.b_frames = 2;
  const fs::path mp4_video = dir / "v.mp4";
  make_test_clip(mp4_video, pictures);
  ClipOptions tone;
  tone.video = VideoCodec::none;
  tone.audio.resize(1);  // AAC
  tone.audio_only_ms = 2000;
  const fs::path m4a_audio = dir / "a.m4a";
  make_test_clip(m4a_audio, tone);
  // The second pair is meant to cover audio that starts before 0. If the encoder wrote no such
  // packet the test would lose its purpose without notice, so this is asserted.
  ASSERT_LT(probe_packet_times(m4a_audio, 0).front(), 0.0);
  const fs::path muxed_mp4 = dir / "mm.mkv";
  struct Pair {
    fs::path video;
    fs::path audio;
    fs::path output;
  };
  // The first pair uses the clip with the window cut from it, the second the MP4 pictures with the
  // separate AAC file. Each mux is audited with the very same paths it was made from.
  for (const Pair& pair : {Pair{clip, window, muxed}, Pair{mp4_video, m4a_audio, muxed_mp4}}) {
    SCOPED_TRACE(pair.output.filename().string());
    const ProgramRun mux = run_cli(mux_args("mux-mkv", pair.video, pair.output, pair.audio));
    EXPECT_EQ(mux.exit_code, 0) << mux.out << mux.err;
    EXPECT_EQ(mux.out.rfind("{\"schema\":\"mux-report-v1\",", 0), 0U) << mux.out;
    const ProgramRun audit = run_cli(mux_args("validate-mkv-av", pair.video, pair.output, pair.audio));
    EXPECT_EQ(audit.exit_code, 0) << audit.out;
    EXPECT_NE(audit.out.find("\"status\":\"PASSED\""), std::string::npos) << audit.out;
  }
  // Against the same packets starting at 0 (Matroska shifts the priming
  // packet there), the output's audio starts earlier than its audio file.
  const fs::path from_zero = dir / "a0.mkv";
  copy_media_file(m4a_audio, from_zero, {});
  ASSERT_EQ(probe_packet_times(from_zero, 0).front(), 0.0);
  const ProgramRun moved = run_cli(mux_args("validate-mkv-av", mp4_video, muxed_mp4, from_zero));
  EXPECT_EQ(moved.exit_code, 5) << moved.out;
  // The packets' contents are equal, so payload_mismatches stays 0. Only the shifted start counts,
  // as one timing violation.
  EXPECT_NE(moved.out.find("\"payload_mismatches\":0,\"timing_violations\":1,"), std::string::npos) << moved.out;

  const fs::path existing = dir.write("existing.mkv", "keep");
  const std::string end_message = "--video-end-pts must be a complete in-range integer\n";
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  // A reversed window and an output equal to an input are found by the operation and exit with 4.
  // Malformed numbers are found earlier and exit with 2. With "x" and "+1" both are malformed and
  // the end is named; with a good end the start is. The audio window file given as video holds no
  // video stream, which makes the fifth row fail.
  const std::vector<Case> cases = {
      {window_args("copy-audio-window", existing, "2000", "1000"),
       {4, "{\"error\":\"video end PTS must be greater than video start PTS\"}\n", ""}},
      {window_args("copy-audio-window", clip, "0", "1000"),
       {4, "{\"error\":\"source and output paths must differ\"}\n", ""}},
      {window_args("copy-audio-window", existing, "x", "+1"), {2, "", "veltrane-cli: invalid request: " + end_message}},
      {window_args("validate-audio-copy", existing, "x", "1"),
       {2, "", "veltrane-cli: invalid request: --video-start-pts must be a complete in-range integer\n"}},
      {mux_args("mux-mkv", window, existing), {4, "{\"error\":\"video or audio stream not found\"}\n", ""}},
      {mux_args("mux-mkv", clip, window), {4, "{\"error\":\"source and output paths must differ\"}\n", ""}},
  };
  // The listing is taken after `existing` was written and compared at the end, so a work file left
  // by one of the failing runs would show up.
  const std::vector<std::string> before = dir.entries();
  for (const Case& c : cases) expect_run(c.args, c.expected);
  // An output FFmpeg cannot read: the audits' error objects (FFmpeg names its reason on standard error).
  const ProgramRun unreadable_window = run_cli(window_args("validate-audio-copy", existing, "0", "1"));
  EXPECT_EQ(unreadable_window.exit_code, 5);
  EXPECT_EQ(unreadable_window.out, "{\"error\":\"audio validation input open failed\"}\n");
  const ProgramRun unreadable_mux = run_cli(mux_args("validate-mkv-av", clip, existing));
  EXPECT_EQ(unreadable_mux.exit_code, 5);
  EXPECT_EQ(unreadable_mux.out, "{\"error\":\"combined output validation open failed\"}\n");
  EXPECT_EQ(read_file(existing), "keep");
  EXPECT_EQ(dir.entries(), before);
}
namespace {

// The copies and their audits take the same window but name its ends differently, and args() hides
// that. A test has to write source_ before it runs a subcommand that should get as far as reading
// it.
class CliTimedRange : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", (dir_ / "cache").c_str(), 1); }

  std::vector<std::string> args(const char* word, const fs::path& output, const std::string& first,
                                 const std::string& end) const {
    // These two words count frames and use --first-frame and --end-frame. The others take packet
    // numbers under other option names, so a new frame-based word must be added here.
    const bool frames = std::string(word) == "validate-range-mkv" || std::string(word) == "export-range-mkv";
    return {word, "--input", source_.string(), "--output", output.string(),
            frames ? "--first-frame" : "--first-video-packet", first, frames ? "--end-frame" : "--end-video-packet",
            end};
  }

  const ScratchFolder dir_;
  fs::path source_ = dir_ / "source.mkv";
};

TEST_F(CliTimedRange, CopiesAndAuditsAWindow) {
  ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  make_test_clip(source_, options);
  const fs::path output = dir_ / "window.mkv";
  // Both copy words are run on the same output path, so the second replaces the file of the first
  // and each result passes through both audits.
  for (const char* word : {"copy-mkv-timed-range", "copy-mkv-range"}) {
    const ProgramRun copy = run_cli(args(word, output, "25", "50"));
    EXPECT_EQ(copy.exit_code, 0) << copy.err;
    EXPECT_EQ(copy.out.rfind("{\"schema\":\"m11-timed-range-report-v1\",", 0), 0U) << copy.out;
    for (const char* audit : {"validate-mkv-timed-range", "validate-range-mkv"}) {
      const ProgramRun passed = run_cli(args(audit, output, "25", "50"));
      EXPECT_EQ(passed.exit_code, 0) << passed.out;
      EXPECT_NE(passed.out.find("\"status\":\"PASSED\""), std::string::npos) << passed.out;
      // Key pictures stand at 0 and 25. The window from 0 to 25 is valid in itself but is not what
      // the file holds, so the audit runs to its end and fails on the comparison.
      const ProgramRun failed = run_cli(args(audit, output, "0", "25"));
      EXPECT_EQ(failed.exit_code, 5) << failed.out;
      EXPECT_NE(failed.out.find("\"status\":\"FAILED VALIDATION\""), std::string::npos) << failed.out;
    }
  }
}

TEST_F(CliTimedRange, BadInputExits) {
  ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  make_test_clip(source_, options);
  const fs::path existing = dir_.write("existing.mkv", "keep");
  const std::string not_key = "{\"error\":\"range is invalid or does not begin with a key packet\"}\n";
  const std::string end_message = "--end-video-packet must be a complete in-range integer\n";
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  // Frame 30 lies between key pictures, so a packet copy cannot begin there. The two copy words
  // share that error but not the handling of malformed numbers: the timed one exits with 2 as an
  // invalid request, the other with 4 and "copy range failed". 18446744073709551616 is 2^64, one
  // past the largest unsigned 64-bit value.
  const std::vector<Case> cases = {
      {args("copy-mkv-timed-range", existing, "30", "40"), {4, not_key, ""}},
      {args("copy-mkv-range", existing, "30", "40"), {4, not_key, ""}},
      {args("copy-mkv-timed-range", source_, "0", "25"),
       {4, "{\"error\":\"source and output paths must differ\"}\n", ""}},
      // Malformed numbers: the end value is named first.
      {args("copy-mkv-timed-range", existing, "x", "-1"), {2, "", "veltrane-cli: invalid request: " + end_message}},
      {args("copy-mkv-range", existing, "x", "-1"), {4, "", "copy range failed: " + end_message}},
      {args("copy-mkv-range", existing, "x", "1"),
       {4, "", "copy range failed: --first-video-packet must be a complete in-range integer\n"}},
      {args("validate-mkv-timed-range", existing, "1", "+2"),
       {2, "", "veltrane-cli: invalid request: " + end_message}},
      {args("validate-range-mkv", existing, "1", "18446744073709551616"),
       {2, "", "veltrane-cli: invalid request: --end-frame must be a complete in-range integer\n"}},
      {args("validate-range-mkv", existing, "30", "40"),
       {5, "{\"error\":\"validation range/output open failed\"}\n", ""}},
  };
  for (const Case& c : cases) expect_run(c.args, c.expected);
  EXPECT_EQ(read_file(existing), "keep");
}

// export-range-mkv: the passed rule over the range export's report.
TEST_F(CliTimedRange, ExportsARange) {
  ClipOptions options;
  options.frames = 50;
  options.gop = 25;
  make_test_clip(source_, options);
  // Packet 25 is a key picture, so this range can be copied without encoding. The range from 30 to
  // 40 below begins between key pictures and is delivered by a smart render instead.
  const ProgramRun passed = run_cli(args("export-range-mkv", dir_ / "range.mkv", "25", "50"));
  EXPECT_EQ(passed.exit_code, 0) << passed.out << passed.err;
  EXPECT_EQ(passed.out,
            "{\"schema\":\"export-range-report-v2\",\"status\":\"PASSED\",\"first_frame\":25,\"end_frame\":50,"
            "\"render_mode\":\"packet-copy\",\"validation\":\"range-packet-audit-passed\"}\n");
  const ProgramRun smart = run_cli(args("export-range-mkv", dir_ / "smart.mkv", "30", "40"));
  EXPECT_EQ(smart.exit_code, 0) << smart.out;
  EXPECT_NE(smart.out.find("\"render_mode\":\"smart-render\""), std::string::npos) << smart.out;
  // validate-range-mkv audits a packet copy: it passes the copied range and
  // answers the smart-rendered one as no range it can audit.
  const ProgramRun copied = run_cli(args("validate-range-mkv", dir_ / "range.mkv", "25", "50"));
  EXPECT_EQ(copied.exit_code, 0) << copied.out;
  EXPECT_NE(copied.out.find("\"status\":\"PASSED\""), std::string::npos) << copied.out;
  expect_run(args("validate-range-mkv", dir_ / "smart.mkv", "30", "40"),
             {5, "{\"error\":\"validation range/output open failed\"}\n", ""});
  const fs::path existing = dir_.write("existing.mkv", "keep");
  // A range without frames: refused before anything is opened.
  const std::vector<std::string> before = dir_.entries();
  // An empty and a reversed range have their own messages, and both exit with 2. The listing must
  // stay equal afterwards, so no work file was made for them.
  expect_run(args("export-range-mkv", existing, "40", "40"),
             {2, "", "veltrane-cli: invalid request: the frame range from 40 to 40 is empty: the end frame must lie "
                     "after the first frame\n"});
  expect_run(args("export-range-mkv", existing, "45", "40"),
             {2, "", "veltrane-cli: invalid request: the frame range from 45 to 40 is reversed: the end frame must "
                     "lie after the first frame\n"});
  EXPECT_EQ(dir_.entries(), before);
  expect_run(args("export-range-mkv", existing, "x", "-1"),
             {2, "", "veltrane-cli: invalid request: --end-frame must be a complete in-range integer\n"});
  EXPECT_EQ(read_file(existing), "keep");
}

// Every writer looks at its output before it reads its source: a folder, FIFO
// or device there is refused at once (here with a source that does not even
// exist), and nothing is written beside it.
TEST_F(CliTimedRange, WritersRefuseAnOutputThatIsNotAFileFirst) {
  const std::string absent = (dir_ / "absent.mkv").string();
  const fs::path fifo = dir_ / "pipe.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.mkv");
  // Created before the listing is taken, so a cache folder made by one of the programs cannot look
  // like a file left beside the output.
  fs::create_directories(dir_ / "cache");
  const std::vector<std::string> before = dir_.entries();
  // The three kinds differ in what a careless writer would do: fail late on the folder, block on
  // the FIFO, or replace the device by a rename.
  for (const fs::path& output : {dir_ / "folder.mkv", fifo, fs::path("/dev/null")}) {
    const std::string out = output.string();
    const std::vector<std::vector<std::string>> runs = {
        {"copy-mkv", "--input", absent, "--output", out},
        {"copy-mkv-timed-range", "--input", absent, "--output", out, "--first-video-packet", "0",
         "--end-video-packet", "25"},
        {"export-range-mkv", "--input", absent, "--output", out, "--first-frame", "0", "--end-frame", "25"},
        {"encode-boundary", "--input", absent, "--output", out, "--first-frame", "0", "--end-frame", "25"},
        {"copy-audio-window", "--input", absent, "--output", out, "--video-start-pts", "0", "--video-end-pts", "1"},
        {"mux-mkv", "--video", absent, "--audio", absent, "--output", out},
    };
    for (const std::vector<std::string>& arguments : runs) {
      const ProgramRun run = run_cli(arguments);
      EXPECT_NE(run.exit_code, 0) << arguments[0] << " " << out;
      // The source does not exist either, so a program that read its source first would report
      // that fault. Finding this text proves that the output was checked earlier.
      EXPECT_NE(run.out.find("output is not a regular file"), std::string::npos) << arguments[0] << " " << run.out;
    }
  }
  EXPECT_EQ(dir_.entries(), before);
  // The listing covers the names in the test folder, so the folder's own content and the FIFO's
  // kind are checked separately.
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.mkv"));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace

// encode-boundary through the program: an HDR10 Main10 source keeps its
// format, colour description and static metadata; every failure prints its
// report (or its parse error) and exits 4, leaving the folder as it was.
TEST(CliProcess, EncodeBoundary) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path hdr = dir / "hdr10.mkv";
  ASSERT_EQ(veltrane::cli::write_main10_test_mkv(hdr.string(), 64, 64, 30, true), 0);
  const fs::path hdr_out = dir / "hdr10-boundary.mkv";
  const ProgramRun encoded = run_cli({"encode-boundary", "--input", hdr.string(), "--output", hdr_out.string(),
                                      "--first-frame", "5", "--end-frame", "20"});
  ASSERT_EQ(encoded.exit_code, 0) << encoded.out << encoded.err;
  EXPECT_EQ(encoded.err, "");
  const JsonValue report = parse_json_or_throw(encoded.out);
  EXPECT_EQ(report["schema"].text, "boundary-encode-report-v5");
  // The end frame is exclusive: 20 - 5 = 15 pictures, and each gives one packet.
  EXPECT_EQ(report["encoded_frames"].integer(), 15);
  EXPECT_EQ(report["encoded_packets"].integer(), 15);
  EXPECT_EQ(report["pixel_format"].text, "yuv420p10le");
  const std::string stream = run_ffprobe({"-v", "error", "-select_streams", "v", "-show_entries",
                                          "stream=pix_fmt,color_space,color_transfer,color_primaries", "-of",
                                          "csv=p=0", hdr_out.string()});
  EXPECT_EQ(stream, "yuv420p10le,bt2020nc,smpte2084,bt2020\n");
  // The interval limits ffprobe to the first packet, so the metadata must already be present on
  // the first picture.
  const std::string side_data = run_ffprobe({"-v", "error", "-select_streams", "v", "-read_intervals", "%+#1",
                                             "-show_entries", "frame_side_data", "-of", "flat", hdr_out.string()});
  // The values are fractions as ffprobe prints them: 34000/50000 is a red x of 0.68, and
  // 10000000/10000 a peak of 1000 candela per square metre.
  for (const char* expected : {"red_x=\"34000/50000\"", "white_point_y=\"16450/50000\"", "max_luminance=\"10000000/10000\"",
                               "max_content=1000", "max_average=400"}) {
    EXPECT_NE(side_data.find(expected), std::string::npos) << expected << "\n" << side_data;
  }

  ClipOptions options;
  options.frames = 40;
  options.b_frames = 2;
  const fs::path source = dir / "source.mkv";
  make_test_clip(source, options);
  std::string upper = source.string();
  // Upper-cases the whole source path. The program must treat it as the source itself, because on
  // a file system that ignores case the output would overwrite the input.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const fs::path output = dir / "out.mkv";
  struct Case {
    const char* name;
    std::string output;
    const char* first;
    const char* end;
    const char* hook;
    int exit_code;
    std::string out_part;  // found in standard output
    std::string err;
  };
  const std::string parse_error = "boundary encode failed: --";
  // "1 " has a trailing space and is therefore no complete integer. The clip has 40 frames, so a
  // range from 30 to 50 starts well and runs out of pictures while encoding. The hook acts only on
  // the exact value "1": with "11" the encode succeeds and delivers 29 - 13 = 16 frames.
  const Case cases[] = {
      {"malformed end", output, "x", "-1", nullptr, 4, "", parse_error + "end-frame must be a complete in-range integer\n"},
      {"malformed first", output, "1 ", "9", nullptr, 4, "", parse_error + "first-frame must be a complete in-range integer\n"},
      {"empty range", output, "9", "9", nullptr, 4, "\"phase\":\"range-validation\",\"ffmpeg_error_code\":-22", ""},
      {"upper-case source", upper, "1", "9", nullptr, 4, "\"phase\":\"path-validation\"", ""},
      {"injected exception", output, "1", "9", "1", 4,
       "\"phase\":\"boundary-exception\",\"ffmpeg_error_code\":-1,\"ffmpeg_error\":\"\",\"first_frame\":1,"
       "\"end_frame\":9,\"detail\":\"injected boundary exception after output open\"}",
       ""},
      {"past the end", output, "30", "50", nullptr, 4, "\"phase\":\"range-incomplete\"", ""},
      {"hook not exactly 1", output, "13", "29", "11", 0, "\"encoded_frames\":16,\"encoded_packets\":16", ""},
  };
  const std::string kept = "earlier output\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, because the successful one replaces it with a real file.
    dir.write("out.mkv", kept);
    const auto before = dir.entries();
    // Child processes inherit this variable, so it is set just for this run and removed right
    // after it. Otherwise the next case would fail with the injected exception too.
    if (c.hook) ::setenv("VELTRANE_TEST_BOUNDARY_EXCEPTION", c.hook, 1);
    const ProgramRun run = run_cli({"encode-boundary", "--input", source.string(), "--output", c.output,
                                    "--first-frame", c.first, "--end-frame", c.end});
    ::unsetenv("VELTRANE_TEST_BOUNDARY_EXCEPTION");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(run.err, c.err);
    if (c.out_part.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out.find(c.out_part), std::string::npos) << run.out;
    }
    EXPECT_EQ(dir.entries(), before);
    if (c.exit_code != 0) {
      EXPECT_EQ(read_file(output), kept);
    } else {
      // The success case must have replaced the earlier text with the new file of 16 pictures.
      EXPECT_EQ(probe_video_frames(output).frame_types.size(), 16u);
    }
  }
}

// join-mkv through the program: a boundary head and a tail copied at a key
// picture join into one file; bad input prints its error object and exits 4
// leaving the folder as it was; malformed frames fail before any work.
TEST(CliProcess, JoinMkv) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  ClipOptions options;
  options.frames = 36;
  options.b_frames = 2;
  const fs::path source = dir / "source.mkv";
  make_test_clip(source, options);
  const fs::path head = dir / "head.mkv";
  const fs::path tail = dir / "tail.mkv";
  // The head is encoded from frames 4 to 11. The tail has to begin at 12, where the head ends, and
  // must start with a key picture because it is copied.
  ASSERT_EQ(run_cli({"encode-boundary", "--input", source.string(), "--output", head.string(), "--first-frame", "4",
                     "--end-frame", "12"})
                .exit_code,
            0);
  // The source's video from its key picture 12 on, copied by FFmpeg's segment muxer.
  const ProgramRun cut = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", source.string(), "-map", "0:v",
                                      "-c", "copy", "-f", "segment", "-segment_frames", "12", "-reset_timestamps",
                                      "1", (dir / "piece%d.mkv").string()});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  // The segment muxer splits once after 12 frames. The second piece holds the rest and becomes the
  // tail, while the first is removed so that the folder lists only files the test uses.
  fs::rename(dir / "piece1.mkv", tail);
  fs::remove(dir / "piece0.mkv");
  const fs::path joined = dir / "joined.mkv";
  const ProgramRun run = run_cli({"join-mkv", "--copied", head.string(), "--replacement", tail.string(), "--output",
                                  joined.string(), "--copied-first-frame", "4", "--replacement-first-frame", "12"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const JsonValue report = parse_json_or_throw(run.out);
  EXPECT_EQ(report["schema"].text, "join-report-v1");
  // The head gives 12 - 4 = 8 packets and the tail 36 - 12 = 24. Their sum is the 32 frames that
  // the joined file must decode to.
  EXPECT_EQ(report["copied_packets"].integer(), 8);
  EXPECT_EQ(report["replacement_packets"].integer(), 24);
  EXPECT_EQ(report["replacement_source_end_frame"].integer(), 36);
  EXPECT_EQ(report["codec_parameters"].text, "second");
  EXPECT_EQ(probe_decoded_frame_count(joined), 32);

  // validate-join: the passed rule over the audit's report or error object.
  const auto validate = [&](const fs::path& output, const char* expected) {
    return run_cli({"validate-join", "--copied", head.string(), "--replacement", tail.string(), "--output",
                    output.string(), "--expected-frames", expected});
  };
  const ProgramRun audit = validate(joined, "32");
  EXPECT_EQ(audit.exit_code, 0) << audit.out;
  EXPECT_NE(audit.out.find("\"status\":\"PASSED\",\"expected_frames\":32,\"output_packets\":32,\"decoded_frames\":32"),
            std::string::npos)
      << audit.out;
  // One frame fewer than the file holds must fail, so the audit compares for equality and does not
  // accept a surplus.
  EXPECT_EQ(validate(joined, "31").exit_code, 5);
  expect_run({"validate-join", "--copied", head.string(), "--replacement", tail.string(), "--output",
              (dir / "missing.mkv").string(), "--expected-frames", "32"},
             {5, "{\"error\":\"join validation input open failed\"}\n", ""});

  std::string upper = head.string();
  // The name "head.mkv" has 8 characters, so this replaces its first four and leaves the folder's
  // path as it is. The join must see "HEAD.mkv" as the same file as its first segment, whatever
  // the file system does with case.
  upper.replace(upper.size() - 8, 4, "HEAD");
  const std::string kept = read_file(head);
  const auto before = dir.entries();
  struct Case {
    fs::path first;
    std::string output;
    const char* copied_frame;
    const char* replacement_frame;
    Expected expected;
  };
  const std::string invalid = "veltrane-cli: invalid request: --";
  // The first two rows fail in the join and exit with 4. In the last two the frame numbers are
  // malformed, which gives 2, and when both are bad the replacement's number is named.
  const Case cases[] = {
      {head, upper, "4", "12", {4, "{\"error\":\"segment and output paths must differ\"}\n", ""}},
      {dir / "missing.mkv", (dir / "new.mkv").string(), "4", "12", {4, "{\"error\":\"segment open failed\"}\n", ""}},
      {head, (dir / "new.mkv").string(), "x", "-1",
       {2, "", invalid + "replacement-first-frame must be a complete in-range integer\n"}},
      {head, (dir / "new.mkv").string(), "x", "12",
       {2, "", invalid + "copied-first-frame must be a complete in-range integer\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> line{"join-mkv", "--copied", c.first.string(), "--replacement", tail.string(),
                                  "--output", c.output, "--copied-first-frame", c.copied_frame,
                                  "--replacement-first-frame", c.replacement_frame};
    expect_run(line, c.expected);
    EXPECT_EQ(dir.entries(), before);
    // The head is an input and, under its upper-case name, also the refused output, so its bytes
    // are compared as well as the listing.
    EXPECT_EQ(read_file(head), kept);
  }
}

// validate-boundary through the program, on the boundary output of an HEVC
// Main10 source with HDR10+ on every picture: its own frame count passes; one
// picture more or less, a malformed count or an unusable file exits 5.
TEST(CliProcess, ValidateBoundary) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  const fs::path source = dir / "main10.mkv";
  ASSERT_EQ(veltrane::cli::write_main10_test_mkv(source.string(), 64, 64, 24, false), 0);
  const fs::path output = dir / "boundary.mkv";
  const ProgramRun encoded = run_cli({"encode-boundary", "--input", source.string(), "--output", output.string(),
                                      "--first-frame", "3", "--end-frame", "15"});
  ASSERT_EQ(encoded.exit_code, 0) << encoded.out << encoded.err;
  const JsonValue encode_report = parse_json_or_throw(encoded.out);
  EXPECT_EQ(encode_report["pixel_format"].text, "yuv420p10le");
  EXPECT_TRUE(encode_report["hdr10_metadata_probe"].boolean);
  // Frames 3 to 14 are 12 pictures. HDR10+ data belongs to a single picture, so it must be present
  // in 12 packets and not just at the start.
  EXPECT_EQ(encode_report["hdr10plus_packets"].integer(), 12);
  const std::string frames = run_ffprobe({"-v", "error", "-select_streams", "v", "-show_entries",
                                          "frame_side_data=side_data_type", "-of", "csv=p=0", output.string()});
  std::size_t tagged = 0;
  // The condition stores the next match in `at` and the increment steps past its first character,
  // so each occurrence is counted once.
  for (std::size_t at = 0; (at = frames.find("HDR Dynamic Metadata SMPTE2094-40 (HDR10+)", at)) != std::string::npos;
       ++at)
    ++tagged;
  // ffprobe's count is independent of the number in the program's own report.
  EXPECT_EQ(tagged, 12u);

  const ProgramRun passed = run_cli({"validate-boundary", "--source", source.string(), "--output", output.string(),
                                     "--expected-frames", "12"});
  EXPECT_EQ(passed.exit_code, 0) << passed.out;
  EXPECT_EQ(passed.err, "");
  const JsonValue report = parse_json_or_throw(passed.out);
  EXPECT_EQ(report["status"].text, "PASSED");
  EXPECT_EQ(report["decode_scope"].text, "complete");
  EXPECT_EQ(report["decoded_frames"].integer(), 12);
  EXPECT_EQ(report["packets"].integer(), 12);
  EXPECT_TRUE(report["codec_match"].boolean);
  EXPECT_TRUE(report["color_match"].boolean);

  // One below and one above the true count, so both a surplus and a shortage must fail. The report
  // still gives the real numbers, 12 packets and 12 decoded frames.
  for (const char* count : {"11", "13"}) {
    const ProgramRun failed = run_cli({"validate-boundary", "--source", source.string(), "--output",
                                       output.string(), "--expected-frames", count});
    EXPECT_EQ(failed.exit_code, 5) << count;
    EXPECT_NE(failed.out.find("\"status\":\"FAILED VALIDATION\",\"expected_frames\":" + std::string(count) +
                              ",\"packets\":12,\"decoded_frames\":12,"),
              std::string::npos)
        << failed.out;
  }
  // A malformed count exits with 5 here, unlike the subcommands that answer a malformed number
  // with 2.
  expect_run({"validate-boundary", "--source", source.string(), "--output", output.string(), "--expected-frames",
              "12x"},
             {5, "", "boundary validation failed: --expected-frames must be a complete in-range integer\n"});
  expect_run({"validate-boundary", "--source", (dir / "missing.mkv").string(), "--output", output.string(),
              "--expected-frames", "12"},
             {5, "{\"error\":\"boundary source or output open failed\"}\n", ""});
}

// The reference's exit rules for the subcommands: a malformed or reversed
// request is a usage error (2), an operation on a file that does not open or
// a pipe nobody answers failed (4); never an error with exit 0.
TEST(ReadmeSubcommands, ExitCodesFollowTheReadmesRules) {
  const ScratchFolder dir;
  ClipOptions options;
  options.frames = 5;
  options.audio = {AudioTrack{}};
  make_test_clip(dir / "clip.mkv", options);
  const std::string clip = (dir / "clip.mkv").string();
  const std::string missing = (dir / "missing.mkv").string();
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    // Each row names a text that must appear somewhere in the output. Some failures are reported
    // as JSON on standard output and others as plain text on standard error, so the two are joined
    // before the search.
    const char* said;  // on standard output or error
  } cases[] = {
      {{"frame", "--input", missing, "--frame", "0"}, 4, "\"error\""},
      {{"frame", "--input", clip, "--frame", "x"}, 2, "--frame must be a complete in-range integer"},
      {{"frame", "--input", clip, "--frame", "0"}, 0, "decoded-frame-v1"},
      {{"audio-timing", "--input", missing}, 4, "\"error\""},
      {{"audio-timing", "--input", clip}, 0, "audio-timing-v1"},
      {{"audio-select", "--input", clip, "--video-start-pts", "100", "--video-end-pts", "10"}, 2,
       "video end PTS must be greater than video start PTS"},
      {{"ipc-ping", "--pipe", (dir / "nobody").string()}, 4, "control pipe request failed"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = run_cli(c.arguments);
    // Uses the third word, so each row needs at least three arguments.
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[2] + " " + c.arguments.back());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
  }
}
