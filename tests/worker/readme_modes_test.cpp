// The reference's worker mode table against the mode table the worker dispatches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/readme_tables.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/worker/worker_test_support.h"
#include "worker/modes.h"

namespace {

using veltrane::test::DispatchedCommand;

std::vector<DispatchedCommand> dispatched_modes() {
  std::vector<DispatchedCommand> commands;
  for (const veltrane::worker::ModeSpec& mode : veltrane::worker::worker_modes()) {
    DispatchedCommand command{std::string(mode.word), {}, {}};
    for (std::string_view name : mode.fixed) command.fixed.emplace_back(name);
    if (!mode.tail_name.empty()) command.optional.emplace_back(mode.tail_name);
    const std::size_t pairs = (mode.count - 2) / 2;
    if (mode.form == veltrane::worker::ArgumentForm::any_order) command.any_order_pairs = pairs;
    if (mode.form == veltrane::worker::ArgumentForm::open_pairs) command.least_optional = pairs - mode.fixed.size();
    commands.push_back(std::move(command));
  }
  return commands;
}

const std::string heading = "## Worker modes";

}  // namespace

TEST(ReadmeModes, EveryModeHasOneRowWithItsOptions) {
  const auto rows = veltrane::test::read_command_table(veltrane::test::read_source_reference(), heading);
  for (const std::string& problem : veltrane::test::command_table_mismatches(rows, dispatched_modes())) {
    ADD_FAILURE() << problem;
  }
}

TEST(ReadmeModes, PlantedFaultsAreFound) {
  const std::string readme = veltrane::test::read_source_reference();
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    const char* problem;
  };
  const Case cases[] = {
      {"missing row", "| `--probe` |", "| probe |", "--probe has no row"},
      {"options out of order", "`--input` `--output` `--first-frame` `--end-frame` | \"worker-export-range-v1\"",
       "`--output` `--input` `--first-frame` `--end-frame` | \"worker-export-range-v1\"",
       "--export-range lists \"--output --input --first-frame --end-frame\""},
      {"optional tail left out", "`--output` [`--cancel-file`] | \"zavodovidod", "`--output` | \"zavodovidod",
       "--raz-recover does not list its optional --cancel-file"},
      {"row for no mode", "| `--probe` |", "| `--probe-all` |", "--probe-all is listed but not dispatched"},
      {"required options shown as optional", "{`--frame` `--frame-count` `--in` `--out` `--hold`}",
       "[`--frame` `--frame-count` `--in` `--out` `--hold`]",
       "--transport-step lists 0 options required in any order where it takes 5"},
      {"required number left out", "`--channels`] (at least one)", "`--channels`]",
       "--audio-transform says at least 0 optional"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string planted = readme;
    const std::size_t at = planted.find(c.from);
    ASSERT_NE(at, std::string::npos);
    planted.replace(at, c.from.size(), c.to);
    const auto problems = veltrane::test::command_table_mismatches(
        veltrane::test::read_command_table(planted, heading), dispatched_modes());
    bool found = false;
    for (const std::string& problem : problems) found = found || problem.rfind(c.problem, 0) == 0;
    EXPECT_TRUE(found) << c.problem;
  }
}

// What a run prints and how it ends are held against its row by every worker
// test's run; here the check itself on lines the row does not allow.
TEST(ReadmeModes, RunsOutsideTheirRowAreFound) {
  const auto rows = veltrane::test::read_command_table(veltrane::test::read_source_reference(), heading);
  const veltrane::test::ReadmeCommandRow* row = veltrane::test::find_row(rows, "--probe");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(veltrane::test::run_mismatches(*row, "{\"schema\":\"probe-v1\",\"status\":\"PASSED\"}\n", 0).empty());
  EXPECT_TRUE(veltrane::test::run_mismatches(*row, "Veltranium worker bootstrap (M4)\n", 0).empty());
  const auto problems =
      veltrane::test::run_mismatches(*row, "{\"schema\":\"probe-v1\"}\n{\"schema\":\"probe-error-v1\"}\n", 4);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "--probe printed \"probe-error-v1\", which its reference row does not name");
  EXPECT_EQ(problems[1], "--probe exited 4, which its reference row does not list");
}

// What the reference says of single rows, run: each case names the sentence it holds.
TEST(ReadmeModes, RowsHoldForTheirRuns) {
  namespace fs = std::filesystem;
  using namespace veltrane::test;
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  ClipOptions options;
  options.frames = 30;
  options.gop = 10;
  options.audio = {AudioTrack{}};
  make_test_clip(dir / "clip.mkv", options);
  const std::string clip = (dir / "clip.mkv").string();

  // "without `--codec` it is re-encoded with its own codec"
  ProgramRun run = run_worker({"--audio-transform", "--input", clip, "--output", (dir / "gain.mkv").string(),
                               "--gain-db", "3"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run_ffprobe({"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                         (dir / "gain.mkv").string()}),
            "aac\n");

  // "a "checksum_status" after them"
  run = run_worker({"--remux-media", "--input", clip, "--output", (dir / "remux.mp4").string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::size_t versions = run.out.find("\"dependency_versions\":");
  EXPECT_NE(versions, std::string::npos) << run.out;
  EXPECT_GT(run.out.find("\"checksum_status\":"), versions) << run.out;

  // "titled "Chapter 01" in an `--export-edits` output"
  run = run_worker({"--export-edits", "--input", clip, "--output", (dir / "chapters.mp4").string(), "--frame-count",
                    "30", "--cuts", "0:10", "--chapters", "15", "--streams", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run_ffprobe({"-v", "error", "-show_entries", "chapter_tags=title", "-of", "csv=p=0",
                         (dir / "chapters.mp4").string()})
                .find("Chapter 01\n"),
            std::string::npos);

  // "none for .mkv and .mp4 sources"
  run = run_worker({"--navigation-progress", "--input", clip, "--progress-file", (dir / "partial.json").string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(dir / "partial.json"));

  // "exits 0 whatever its report says"
  run = run_worker({"--preview", "--input", (dir / "missing.mkv").string(), "--frame", "0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("\"error\""), std::string::npos) << run.out;
  ::unsetenv("LOCALAPPDATA");
}

namespace {

// A 30-picture H.264 + AAC clip: closed GOPs of 10 pictures with two B
// pictures between references, so each GOP's key packet is also the tenth
// packet in file order.
std::string make_readme_clip(const veltrane::test::ScratchFolder& dir) {
  veltrane::test::ClipOptions options;
  options.frames = 30;
  options.gop = 10;
  options.b_frames = 2;
  options.audio = {veltrane::test::AudioTrack{}};
  veltrane::test::make_test_clip(dir / "clip.mkv", options);
  return (dir / "clip.mkv").string();
}

std::vector<std::string> with_clip(std::vector<std::string> arguments, const std::string& clip,
                                   const std::filesystem::path& dir) {
  for (std::string& argument : arguments) {
    if (argument == "CLIP") argument = clip;
    if (argument.starts_with("OUT/")) argument = (dir / argument.substr(4)).string();
  }
  return arguments;
}

}  // namespace

// "Exit 2 without a line on standard output": a reason on standard error, or
// nothing at all in the modes the reference lists as ending silently.
TEST(ReadmeModes, InvalidRequestsEndAsTheReadmeSays) {
  using namespace veltrane::test;
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const std::string clip = make_readme_clip(dir);
  struct Case {
    std::vector<std::string> arguments;
    const char* stderr_holds;  // null: the run prints nothing at all
  };
  const Case cases[] = {
      {{"--export-range", "--input", "CLIP", "--output", "OUT/r.mkv", "--first-frame", "20", "--end-frame", "10"},
       "the frame range from 20 to 10 is reversed"},
      {{"--export-range-selected", "--input", "CLIP", "--output", "OUT/r.mp4", "--first-frame", "10", "--end-frame",
        "10", "--streams", "0"},
       "the frame range from 10 to 10 is empty"},
      {{"--video-transform", "--input", "CLIP", "--output", "OUT/v.mkv", "--first-frame", "20", "--end-frame", "10"},
       "the frame range from 20 to 10 is reversed"},
      {{"--export-range", "--input", "CLIP", "--output", "OUT/r.mkv", "--first-frame", "x", "--end-frame", "10"},
       "--first-frame \"x\": unsigned integer expected"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "x", "--cuts", "0:10"}, nullptr},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0-10"}, nullptr},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10", "--mode",
        "bogus"},
       "--mode \"bogus\" is not a value it takes; it takes smart, compatible, keyframe or full"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10", "--mdoe",
        "smart"},
       "--mdoe is no option of --export-edits; usage (veltrane-worker --help lists every mode):\n  --export-edits "
       "--input V --output V --frame-count V --cuts V [--chapters V] [--streams V] [--mode V]"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10",
        "--video-frame-rate", "bogus"},
       "--video-frame-rate \"bogus\" is not a value it takes; it takes 23.976, 29.97, 59.94, a fraction N/D or a "
       "positive number"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10",
        "--video-aspect", "wide"},
       "--video-aspect \"wide\" is not a value it takes; it takes a display aspect W:H of two positive numbers"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10",
        "--video-deinterlace", "bogus"},
       "--video-deinterlace \"bogus\" is not a value it takes; it takes None, Auto, Bob or Motion Adaptive"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10",
        "--audio-codec", "aac", "--audio-bitrate", "8000"},
       "--audio-bitrate 8000 is not a value it takes; it takes bits a second: 0 (the encoder's choice) or 16000 to "
       "1536000"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10",
        "--audio-channels", "9"},
       "--audio-channels 9 is not a value it takes; it takes a channel count from 1 to 8"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10",
        "--ts-start-pid", "20"},
       "--ts-start-pid 20 is not a value it takes; it takes a PID from 32 to 8190"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10",
        "--video-hardware", "qsv"},
       "--video-hardware qsv chooses the encoder of re-encoded video, and nothing asks for it: name the codec with "
       "--video-codec"},
      {{"--export-edits", "--input", "CLIP", "--output", "OUT/e.mkv", "--frame-count", "30", "--cuts", "0:10",
        "--video-hardware", "vulkan", "--video-codec", "h264"},
       "--video-hardware vulkan: the vulkan hardware backend has no h264 encoder; --video-hardware software encodes "
       "without it"},

      {{"--record-edit-snapshot", "--journal", "OUT/j.jsonl", "--source-uuid", "u", "--frame-count", "x", "--cuts",
        "0:10", "--streams", "0", "--chapters", "5"},
       nullptr},
      {{"--save-edit-project", "--input", "CLIP", "--project", "OUT/p.json", "--frame-count", "30", "--cuts", "0-10",
        "--journal", "OUT/j.jsonl"},
       nullptr},
      {{"--export-selected", "--input", "CLIP", "--output", "OUT/s.mkv", "--streams", "x"}, nullptr},
      {{"--export-range-selected", "--input", "CLIP", "--output", "OUT/s.mkv", "--first-frame", "0", "--end-frame", "10",
        "--streams", "x"},
       nullptr},
      {{"--hardware-self-test", "--input", "CLIP", "--start-frame", "x", "--start-pts", "0", "--frames", "10"}, nullptr},
      {{"--video-transform", "--input", "CLIP", "--output", "OUT/v.mkv", "--first-frame", "0", "--end-frame", "10",
        "--video-codec", "bogus"},
       "--video-codec \"bogus\" is not a value it takes; it takes source, mpeg2, h264, hevc, av1, vp9, ffv1 or "
       "prores"},
      {{"--video-transform", "--input", "CLIP", "--output", "OUT/v.mkv", "--first-frame", "0", "--end-frame", "10",
        "--video-bit-depth", "12"},
       "--video-bit-depth 12 is not a value it takes; it takes 0 (the source's), 8 or 10"},
      {{"--video-transform", "--input", "CLIP", "--output", "OUT/v.mkv", "--first-frame", "0", "--end-frame", "10",
        "--video-hardware", "amf", "--video-codec", "h264"},
       "--video-hardware amf: the amf hardware encoder (h264_amf) is not "},
      {{"--audio-transform", "--input", "CLIP", "--output", "OUT/a.mkv", "--codec", "bogus"},
       "--codec \"bogus\" is not a value it takes; it takes source, aac, ac3, mp2, opus, pcm or pcm_s16le"},
      {{"--ad-calibrate", "--input", "CLIP", "--first-frame", "0", "--end-frame", "10", "--region", "x", "--ip-only",
        "true"},
       nullptr},
      {{"--audio-loudness", "--input", "CLIP", "--dual-mono", "yes"}, nullptr},
      {{"--audio-loudness", "--input", "CLIP", "--ranges-us", "x"}, nullptr},
      {{"--index-sample", "--input", "CLIP", "--frames", "x", "--index-decoder", "software"},
       "--frames \"x\": unsigned integer expected"},
      {{"--index-sample", "--input", "CLIP", "--frames", "0", "--index-decoder", "software"}, nullptr},
      {{"--source-info", "--input", "CLIP", "--index-decoder", "bogus"},
       "veltrane-worker: --index-decoder \"bogus\" is not a word it takes; usage:\n  --source-info --input V "
       "[--index-decoder software|hardware]\n"},
      {{"--probe", "--input", "OUT/missing.mkv"}, "source is not a regular file: "},
      {{"--navigation-info", "--input", "OUT/missing.mkv"}, "source is not a regular file: "},
      {{"--intra-navigation", "--input", "OUT/missing.mkv"}, "source is not a regular file: "},
      {{"--source-info", "--input", "OUT/missing.mkv"}, "source is not a regular file: "},
      {{"--navigation-progress", "--input", "OUT/missing.mkv", "--progress-file", "OUT/p.json"},
       "source is not a regular file: "},
      {{"--preview-sync", "--input", "OUT/missing.mkv", "--frame", "0"}, "source is not a regular file: "},
      {{"--hardware-self-test", "--input", "OUT/missing.mkv", "--start-frame", "0", "--start-pts", "0", "--frames",
        "2"},
       "source is not a regular file: "},
      {{"--record-export", "--input", "CLIP", "--output", "OUT/missing.mkv", "--first-frame", "0", "--end-frame", "10",
        "--journal", "OUT/j.jsonl"},
       "source is not a regular file: "},
      {{"--source-identity", "--input", "OUT/missing.mkv"}, "source is not a regular file: "},
      {{"--save-project", "--input", "OUT/missing.mkv", "--project", "OUT/p.json", "--first-frame", "0", "--end-frame",
        "10", "--journal", "OUT/j.jsonl"},
       "source is not a regular file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const ProgramRun run = run_worker(with_clip(c.arguments, clip, dir.path()));
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    if (c.stderr_holds == nullptr) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.stderr_holds), std::string::npos) << run.err;
    }
  }
  ::unsetenv("LOCALAPPDATA");
}

// The reference's statements of what runs do, each case naming the sentence it holds.
TEST(ReadmeModes, StatementsHoldForTheirRuns) {
  namespace fs = std::filesystem;
  using namespace veltrane::test;
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const std::string clip = make_readme_clip(dir);
  const auto out = [&](const char* name) { return (dir / name).string(); };

  // "the forms built from packets (as for a Matroska source) ... list frame 0
  // alone as a key picture ..., and once cached stay the answer"; "from the
  // decoded index when one is cached" for a copy of it first met that way.
  fs::copy_file(clip, dir / "decoded-first.mkv");
  ProgramRun run = run_worker({"--navigation-info", "--input", clip});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"keyframes\":[0],"), std::string::npos) << run.out;
  for (const std::string& source : {clip, out("decoded-first.mkv")}) {
    run = run_worker({"--intra-navigation", "--input", source});
    EXPECT_NE(run.out.find("\"keyframes\":[0,10,20],"), std::string::npos) << run.out;
  }
  run = run_worker({"--navigation-info", "--input", clip});
  EXPECT_NE(run.out.find("\"keyframes\":[0],"), std::string::npos) << run.out;
  run = run_worker({"--navigation-info", "--input", out("decoded-first.mkv")});
  EXPECT_NE(run.out.find("\"keyframes\":[0,10,20],"), std::string::npos) << run.out;

  // "fail with a "video-frame-index-v2" line holding "error" and ... "detail""
  const std::string notes = dir.write("notes.txt", "not media\n").string();
  for (const char* mode : {"--navigation-info", "--intra-navigation"}) {
    run = run_worker({mode, "--input", notes});
    EXPECT_EQ(run.exit_code, 5) << mode;
    EXPECT_EQ(run.out.rfind("{\"schema\":\"video-frame-index-v2\",\"error\":\"input open failed\",\"detail\":", 0), 0u)
        << run.out;
  }
  run = run_worker({"--navigation-progress", "--input", notes, "--progress-file", out("notes.json")});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out.rfind("{\"schema\":\"video-frame-index-v2\",\"error\":", 0), 0u) << run.out;
  // "`--probe`'s of a file that does not open as media ... exit 5"
  run = run_worker({"--probe", "--input", notes});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out.rfind("{\"error\":\"FFmpeg could not open input\",\"detail\":\"input ", 0), 0u) << run.out;

  // "put it at the top of their line for every failure, a range past the end
  // or an input that never opened included"
  run = run_worker({"--export-range-selected", "--input", clip, "--output", out("past.mp4"), "--first-frame", "20",
                    "--end-frame", "40", "--streams", "0"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_NE(run.out.find("\"status\":\"FAILED VALIDATION\",\"reason\":\"the frame range from 20 to 40 ends past "
                         "the source's 30 frames: the end frame must be at most 30\",\"range_report\""),
            std::string::npos)
      << run.out;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--export-selected", "--input", out("missing.mkv"), "--output", out("never.mkv"),
                                 "--streams", "0"},
        std::vector<std::string>{"--demultiplex", "--input", out("missing.mkv"), "--output", out("never.h264")}}) {
    run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 5) << arguments[0];
    EXPECT_NE(run.out.find("\"status\":\"FAILED VALIDATION\",\"reason\":\"input open failed\",\"detail\":\"input " +
                           out("missing.mkv") + " does not exist\",\"report\""),
              std::string::npos)
        << run.out;
  }

  // "a file that is no media or empty, or a frame past the end, still answers
  // exit 0 with "video_pts":0 ... "action":"present""
  run = run_worker({"--preview-sync", "--input", notes, "--frame", "3"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"schema\":\"worker-preview-sync-v1\",\"frame_index\":3,\"audio_pts\":0,\"video_pts\":0,"
                     "\"drift_ticks\":0,\"action\":\"present\"}\n");
  // "a frame it does not decode (past the end ...) answers exit 0 with "video_pts":-1"
  run = run_worker({"--sync-input", "--input", clip, "--frame", "500"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"video_pts\":-1,"), std::string::npos) << run.out;
  // "an audio-only file answers its audio's" time base (MP4 keeps AAC in 1/48000)
  const ProgramRun sound = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-map", "0:a", "-c", "copy",
                                        out("sound.m4a")});
  ASSERT_EQ(sound.exit_code, 0) << sound.err;
  run = run_worker({"--sync-input", "--input", out("sound.m4a"), "--frame", "0"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"video_pts\":-1,\"video_time_base_num\":1,\"video_time_base_den\":48000,"),
            std::string::npos)
      << run.out;
  // "a frame past the end ... gives no picture", "N is the last group's
  // length" (key pictures every 10 of 30)
  run = run_worker({"--preview", "--input", clip, "--frame", "500"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"error\":\"requested frame was not decoded\",\"decoded_frames\":10}\n");
  // "`... does not open as media: ... (the file is empty)`"
  run = run_worker({"--audio-info", "--input", dir.write("empty.mkv", "").string()});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_NE(run.out.find("\"detail\":\"input " + out("empty.mkv") + " does not open as media: "), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" (the file is empty)\"}"), std::string::npos) << run.out;

  // "every other line, a torn last line too, is passed over (exit 0 ...); a
  // journal that is missing ... exits 5 with an empty list"
  const fs::path journal = dir.write("journal.jsonl", "{\"op\":\"audio_validation\",\"status\":\"PASSED\"}\n"
                                                      "{\"op\":\"edit_snapshot\"}\n"
                                                      "{\"op\":\"export_evidence\",\"source_uuid\":\"s");
  run = run_worker({"--export-history", "--journal", journal.string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"schema\":\"worker-export-history-v1\",\"entries\":[{\"op\":\"audio_validation\","
                     "\"status\":\"PASSED\"}]}\n");
  run = run_worker({"--export-history", "--journal", out("missing.jsonl")});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.out, "{\"schema\":\"worker-export-history-v1\",\"entries\":[]}\n");

  // "No .mxf output: `--export-edits`, `--export-project`, `--export` and
  // `--export-selected` refuse it before the source is read; ...
  // `--remux-media` ... once their input opens (a missing input is named first)"
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--export-edits", "--input", out("missing.mkv"), "--output", out("x.mxf"),
                                 "--frame-count", "30", "--cuts", "0:10"},
        std::vector<std::string>{"--export", "--input", out("missing.mkv"), "--output", out("x.mxf")},
        std::vector<std::string>{"--export-selected", "--input", out("missing.mkv"), "--output", out("x.mxf"),
                                 "--streams", "0"}}) {
    run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 5) << arguments[0];
    EXPECT_NE(run.out.find("\"reason\":\"output " + out("x.mxf") + ": the export writes no mxf file"),
              std::string::npos)
        << run.out;
  }
  run = run_worker({"--remux-media", "--input", out("missing.mkv"), "--output", out("x.mxf")});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_NE(run.out.find("\"detail\":\"input " + out("missing.mkv") + " does not exist\""), std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(dir / "x.mxf"));

  // "exit 0 with that line means that nothing matched and nothing ran"
  run = run_worker({"--export-range", "--input", clip, "--output", out("none.mkv")});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
  EXPECT_FALSE(fs::exists(dir / "none.mkv"));

  // "Options go in the order the reference shows them ...: any other order
  // matches no mode, so the worker prints its bootstrap line, exits 0 and does
  // nothing (`--output` written last, for one)"
  run = run_worker({"--export-range", "--input", clip, "--first-frame", "5", "--end-frame", "25", "--output",
                    out("last.mkv")});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Veltranium worker bootstrap (M4)\n");
  EXPECT_FALSE(fs::exists(dir / "last.mkv"));

  // "a well-formed one reversed, overlapping or empty ... ends with exit 5 and
  // its line"
  run = run_worker({"--audio-loudness", "--input", clip, "--ranges-us", "200000:100000"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_NE(run.out.find("\"reason\":\"Kept intervals must be sorted, non-overlapping and non-empty\""),
            std::string::npos)
      << run.out;

  // "`--cuts 150:170` of 100 frames removes nothing and copies the whole file"
  run = run_worker({"--export-edits", "--input", clip, "--output", out("past.mkv"), "--frame-count", "30", "--cuts",
                    "40:50"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(probe_decoded_frame_count(dir / "past.mkv"), 30);

  // "`false` leaves out the output's SHA-256 ... a range's picture and stream audits still run"
  run = run_worker({"--export-range", "--input", clip, "--output", out("unverified.mkv"), "--first-frame", "5",
                    "--end-frame", "25", "--verify-output", "false"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"output_sha256\":null"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"validation\":\"boundary-and-stream-audits-passed\""), std::string::npos) << run.out;

  // "`--export-range` keeps the source's video stream and every audio and subtitle stream"
  ClipOptions tracks;
  tracks.frames = 30;
  tracks.gop = 10;
  tracks.audio = {AudioTrack{}, AudioTrack{}};
  tracks.subtitles = {SubtitleCue{100, 900, "kept"}};
  make_test_clip(dir / "tracks.mkv", tracks);
  run = run_worker({"--export-range", "--input", out("tracks.mkv"), "--output", out("tracks-range.mkv"),
                    "--first-frame", "5", "--end-frame", "25"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(
      run_ffprobe({"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out("tracks-range.mkv")}),
      "video\naudio\naudio\nsubtitle\n");

  // "it lists packet copies (no re-encode) even for a range the export smart-renders"
  EXPECT_NE(run.out.find("\"render_mode\":\"smart-render\""), std::string::npos) << run.out;
  run = run_worker({"--plan", "--input", clip, "--first-frame", "5", "--end-frame", "25"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"kind\":\"CopyVideoPackets\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("ncode"), std::string::npos) << run.out;

  // "the first copied key packet of each range carries the source's parameter
  // sets in front of its picture data ... and decodes to the same picture;
  // ... a single range copied on its own, stays byte for byte"
  run = run_worker({"--export-edits", "--input", clip, "--output", out("joined.mkv"), "--frame-count", "30", "--cuts",
                    "10:20"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  run = run_worker({"--export-edits", "--input", clip, "--output", out("single.mkv"), "--frame-count", "30", "--cuts",
                    "0:10,20:30"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto source_packets = probe_video_packet_bytes(dir / "clip.mkv");
  const auto joined_packets = probe_video_packet_bytes(dir / "joined.mkv");
  const auto single_packets = probe_video_packet_bytes(dir / "single.mkv");
  ASSERT_EQ(source_packets.size(), 30u);
  ASSERT_EQ(joined_packets.size(), 20u);
  ASSERT_EQ(single_packets.size(), 10u);
  const std::vector<std::uint8_t>& copied = source_packets[20];
  const std::vector<std::uint8_t>& grown = joined_packets[10];
  ASSERT_GT(grown.size(), copied.size());
  EXPECT_LT(grown.size() - copied.size(), 100u);
  EXPECT_TRUE(std::equal(copied.begin(), copied.end(), grown.end() - static_cast<std::ptrdiff_t>(copied.size())));
  EXPECT_EQ(joined_packets[11], source_packets[21]);
  EXPECT_EQ(single_packets[0], source_packets[10]);
  const auto source_pictures = decoded_frame_hashes(dir / "clip.mkv", "0:v");
  const auto joined_pictures = decoded_frame_hashes(dir / "joined.mkv", "0:v");
  ASSERT_EQ(joined_pictures.size(), 20u);
  EXPECT_EQ(joined_pictures[10], source_pictures[20]);

  // "the line counts them ("outputs") but does not name them"
  run = run_worker({"--demultiplex", "--input", clip, "--output", out("film.h264")});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(dir / "film-audio1.aac"));
  EXPECT_NE(run.out.find("\"outputs\":2"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("film-audio1"), std::string::npos) << run.out;

  // "only `true` or `1` counts as true (`yes`, `TRUE` are false)": with
  // --ip-only the calibration samples only the I and P pictures.
  const auto sampled = [&](const std::string& word) {
    const ProgramRun calibration = run_worker({"--ad-calibrate", "--input", clip, "--first-frame", "0", "--end-frame",
                                               "30", "--region", "0,0,0,0", "--ip-only", word});
    EXPECT_EQ(calibration.exit_code, 0) << calibration.out << calibration.err;
    const std::size_t at = calibration.out.find("\"sampled_frames\":");
    return at == std::string::npos ? std::string() : calibration.out.substr(at, 22);
  };
  EXPECT_EQ(sampled("1"), sampled("true"));
  const std::string off = sampled("false");
  EXPECT_NE(off, sampled("true"));
  EXPECT_EQ(sampled("yes"), off);

  // "`--video-deinterlace` `Bob` (a picture per field), ... `None` (the default) ... leaves the pictures alone"
  const auto encoded = [&](const std::string& word) {
    const ProgramRun transform = run_worker({"--video-transform", "--input", clip, "--output",
                                             out(("deinterlace-" + word + ".mkv").c_str()), "--first-frame", "0",
                                             "--end-frame", "10", "--video-deinterlace", word});
    EXPECT_EQ(transform.exit_code, 0) << transform.out << transform.err;
    return probe_decoded_frame_count(dir / ("deinterlace-" + word + ".mkv"));
  };
  EXPECT_EQ(encoded("None"), 10);
  EXPECT_EQ(encoded("Bob"), 20);

  // "`veltrane-worker --help` prints every mode with its options in the order
  // they must be given, and where this reference is"
  run = run_worker({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("docs/reference.md"), std::string::npos) << run.out;
  for (const veltrane::worker::ModeSpec& mode : veltrane::worker::worker_modes()) {
    EXPECT_NE(run.out.find("  " + veltrane::worker::mode_usage(mode) + "\n"), std::string::npos) << mode.word;
  }
  ::unsetenv("LOCALAPPDATA");
}

// "into the container its name says": each container the reference names for
// `--export` takes an H.264 + AAC clip; another name is refused.
TEST(ReadmeModes, ExportWritesTheContainersItNames) {
  using namespace veltrane::test;
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const std::string clip = make_readme_clip(dir);
  struct Case {
    const char* name;
    int exit_code;
    const char* format;  // ffprobe's format name of the output, when written
  };
  const Case cases[] = {
      {"out.mkv", 0, "matroska,webm"}, {"out.mp4", 0, "mov,mp4,m4a,3gp,3g2,mj2"},
      {"out.mov", 0, "mov,mp4,m4a,3gp,3g2,mj2"}, {"out.ts", 0, "mpegts"}, {"out.rec", 0, "mpegts"},
      {"out.dvr-ms", 0, "asf"},
      {"out.h264", 0, "h264"}, {"exp.aac", 0, "h264"}, {"out.xyz", 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_worker({"--export", "--input", clip, "--output", (dir / c.name).string()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    if (c.format == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(dir / c.name));
      continue;
    }
    EXPECT_EQ(run_ffprobe({"-v", "error", "-show_entries", "format=format_name", "-of", "default=nw=1:nk=1",
                           (dir / c.name).string()}),
              std::string(c.format) + "\n");
  }
  // An elementary-stream name: "the first at the name given whatever its codec
  // ..., each further one beside it".
  EXPECT_TRUE(std::filesystem::exists(dir / "exp-audio1.aac"));
  ::unsetenv("LOCALAPPDATA");
}

// The guide's first cut and its one edit, run word for word in a scratch
// folder: the clip its ffmpeg line makes, then each `vw` line as the worker.
TEST(ReadmeGuide, FirstCutAndEditRunAsWritten) {
  using namespace veltrane::test;
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const std::string guide = read_source_guide();
  std::vector<std::vector<std::string>> commands = guide_commands(guide, "## A first cut");
  for (auto& command : guide_commands(guide, "## One edit")) commands.push_back(std::move(command));
  ASSERT_GE(commands.size(), 4u);
  std::vector<ProgramRun> worker_runs;
  std::vector<ProgramRun> probe_runs;
  for (std::vector<std::string> command : commands) {
    if (command.front() == "alias") continue;
    // File names are the scratch folder's.
    for (std::string& word : command) {
      const std::filesystem::path name(word);
      if (word.front() != '-' && name.has_extension() && name.parent_path().empty()) word = (dir / word).string();
    }
    SCOPED_TRACE(command.front() + " " + command[1]);
    if (command.front() == "vw") {
      command.erase(command.begin());
      worker_runs.push_back(run_worker(command));
      EXPECT_EQ(worker_runs.back().exit_code, 0) << worker_runs.back().out << worker_runs.back().err;
    } else if (command.front() == "ffprobe") {
      probe_runs.push_back(run_program(command));
      EXPECT_EQ(probe_runs.back().exit_code, 0) << probe_runs.back().err;
    } else {
      ASSERT_EQ(command.front(), "ffmpeg");
      command.insert(command.begin() + 1, {"-nostdin", "-v", "error"});
      const ProgramRun made = run_program(command);
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
  }
  ASSERT_EQ(worker_runs.size(), 4u);
  // "the line says "render_mode":"smart-render" and `ffprobe -count_frames` finds 50 frames"
  EXPECT_NE(worker_runs[0].out.find("\"report\":{\"schema\":\"export-range-report-v2\",\"status\":\"PASSED\""),
            std::string::npos)
      << worker_runs[0].out;
  EXPECT_NE(worker_runs[0].out.find("\"render_mode\":\"smart-render\""), std::string::npos) << worker_runs[0].out;
  EXPECT_EQ(probe_decoded_frame_count(dir / "cut.mkv"), 50);
  // "ffprobe counts 50 frames" by the guide's own line
  ASSERT_EQ(probe_runs.size(), 1u);
  EXPECT_EQ(probe_runs[0].out, "50\n");
  // "the first copied key picture after re-encoded ones ... carries the
  // stream's parameter sets in front of its own bytes, 40 bytes in the first
  // cut": picture 50 of the source is the cut's picture 20.
  const auto source_packets = probe_video_packet_bytes(dir / "clip.mp4");
  const auto cut_packets = probe_video_packet_bytes(dir / "cut.mkv");
  ASSERT_EQ(source_packets.size(), 100u);
  ASSERT_EQ(cut_packets.size(), 50u);
  const std::vector<std::uint8_t>& key = source_packets[50];
  ASSERT_EQ(cut_packets[20].size(), key.size() + 40);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), cut_packets[20].end() - static_cast<std::ptrdiff_t>(key.size())));
  EXPECT_EQ(cut_packets[21], source_packets[51]);
  // "as `--navigation-info` of the cut does ("frame_count":50)"
  EXPECT_NE(worker_runs[1].out.find("\"frame_count\":50,"), std::string::npos) << worker_runs[1].out;
  // `--navigation-info` tells the frame count: "frame_count":100; "as in the
  // order above, ... frame 0 alone, `"keyframes":[0]`"
  EXPECT_NE(worker_runs[2].out.find("\"frame_count\":100"), std::string::npos) << worker_runs[2].out;
  EXPECT_NE(worker_runs[2].out.find("\"keyframes\":[0],"), std::string::npos) << worker_runs[2].out;
  // "This keeps frames 10-39 and 60-99 (70 pictures) with their audio in an MP4."
  EXPECT_NE(worker_runs[3].out.find("\"status\":\"PASSED\""), std::string::npos) << worker_runs[3].out;
  EXPECT_EQ(probe_decoded_frame_count(dir / "edit.mp4"), 70);
  ::unsetenv("LOCALAPPDATA");
}
