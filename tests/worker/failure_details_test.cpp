// Failures that say why: each mode below, given an input it cannot use, keeps
// the words its callers match and says in a "detail" (or its message) which
// file and what is wrong with it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/worker/worker_test_support.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

// The arguments with every "{name}" replaced by that fixture's path.
std::vector<std::string> with_paths(std::vector<std::string> arguments, const ScratchFolder& dir) {
  for (std::string& argument : arguments) {
    for (std::size_t open = argument.find('{'); open != std::string::npos; open = argument.find('{')) {
      const std::size_t close = argument.find('}', open);
      argument.replace(open, close + 1 - open, (dir / argument.substr(open + 1, close - open - 1)).string());
    }
  }
  return arguments;
}

TEST(FailureDetails, EachFailureSaysWhichFileAndWhy) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  ClipOptions options;
  options.width = 640;
  options.height = 360;
  options.frames = 50;
  options.gop = 25;
  options.audio = {AudioTrack{}};
  make_test_clip(dir / "clip.mkv", options);
  const std::string clip = read_file(dir / "clip.mkv");
  dir.write("head.mkv", clip.substr(0, 4096));  // the header, no whole picture
  dir.write("zero.mkv", "");
  dir.write("garbage.mkv", std::string(5000, 'x'));
  dir.write("list-of-missing.txt", (dir / "missing.mkv").string() + "\n");
  const std::string missing = (dir / "missing.mkv").string();
  const std::string no_media = " does not open as media: Invalid data found when processing input";

  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string words;   // the words callers match, kept
    std::string detail;  // in the result line, or on standard error for the modes without one
  } cases[] = {
      {{"--audio-info", "--input", "{zero.mkv}"}, 5, "\"FAILED\"", "input {zero.mkv}" + no_media},
      {{"--audio-info", "--input", "{garbage.mkv}"}, 5, "\"FAILED\"", "input {garbage.mkv}" + no_media},
      {{"--preview-image", "--input", "{zero.mkv}", "--frame", "0", "--output", "{o.ppm}"}, 5, "\"FAILED\"",
       "input {zero.mkv}" + no_media},
      {{"--preview-image", "--input", "{garbage.mkv}", "--frame", "0", "--output", "{o.ppm}"}, 5, "\"FAILED\"",
       "input {garbage.mkv}" + no_media},
      {{"--thumbnail-strip-pts", "--input", "{clip.mkv}", "--frames", "0:0,3:999999999", "--output-dir", "{strip}"},
       5, "\"FAILED\"", "strip entry 1: frame 3 at pts 999999999 of input {clip.mkv} did not decode to a picture"},
      {{"--remux-media", "--input", "{head.mkv}", "--output", "{r.mp4}"}, 5, "FAILED VALIDATION",
       "the written file's streams differ from the input's"},
      {{"--demultiplex", "--input", "{head.mkv}", "--output", "{d.h264}"}, 5, "FAILED VALIDATION",
       "the outputs did not read back as they were written"},
      {{"--video-transform", "--input", "{head.mkv}", "--output", "{v.mkv}", "--first-frame", "0", "--end-frame",
        "10"},
       5, "\"FAILED\"",
       "0 of the 10 pictures asked for decoded: the input ends or breaks off inside the range"},
      {{"--export-range", "--input", "{head.mkv}", "--output", "{x.mkv}", "--first-frame", "10", "--end-frame", "20"},
       5, "\"reason\":\"boundary encoder open failed\"",
       "no picture of the source's video stream decodes: the file ends or breaks off before it"},
      {{"--remux-media", "--input", "{missing.mkv}", "--output", "{r.mp4}"}, 5, "input open failed",
       "input {missing.mkv} does not exist"},
      {{"--demultiplex", "--input", "{garbage.mkv}", "--output", "{d.h264}"}, 5, "input open failed",
       "input {garbage.mkv}" + no_media},
      {{"--multiplex", "--inputs", "{clip.mkv}|{missing.mkv}", "--output", "{m.mkv}"}, 5, "input open failed",
       "input 2 {missing.mkv} does not exist"},
      {{"--multiplex", "--inputs", "{head.mkv}|{clip.mkv}", "--output", "{m.mkv}"}, 5, "FAILED VALIDATION",
       "output stream 0 received no packet: input 1 {head.mkv} holds none that reads"},
      {{"--join-media", "--list", "{missing.txt}", "--output", "{j.mkv}"}, 5, "joiner list is empty",
       "join list {missing.txt} does not exist"},
      {{"--join-media", "--list", "{list-of-missing.txt}", "--output", "{j.mkv}"}, 5, "input open failed",
       "input 1 {missing.mkv} does not exist"},
      {{"--sync-input", "--input", "{missing.mkv}", "--frame", "0"}, 4, "sync input requires an audio packet",
       "input {missing.mkv} does not exist"},
      {{"--record-export", "--input", "{clip.mkv}", "--output", "{missing.mkv}", "--first-frame", "0", "--end-frame",
        "10", "--journal", "{j.journal}"},
       2, "source is not a regular file", "output {missing.mkv} does not exist"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> arguments = with_paths(c.arguments, dir);
    const std::string detail = with_paths({c.detail}, dir).front();
    const ProgramRun run = run_worker(arguments);
    const std::string& said = run.out.empty() ? run.err : run.out;
    EXPECT_EQ(run.exit_code, c.exit_code) << arguments[0] << "\n" << run.out << run.err;
    EXPECT_NE(said.find(c.words), std::string::npos) << arguments[0] << "\n" << said;
    EXPECT_NE(said.find(detail), std::string::npos) << arguments[0] << ": " << detail << "\n" << said;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.mkv"));
  for (const char* output : {"o.ppm", "r.mp4", "d.h264", "v.mkv", "x.mkv", "m.mkv", "j.mkv", "j.journal"}) {
    EXPECT_FALSE(fs::exists(dir / output)) << output;
  }
}

// A software transcode tries the hardware encoders first: where none is
// there, FFmpeg's complaints about it (a missing libcuda.so.1, no device)
// never reach standard error.
TEST(FailureDetails, HardwareProbesAreQuiet) {
  const ScratchFolder dir;
  ::setenv("LOCALAPPDATA", (dir / "cache").c_str(), 1);
  ClipOptions options;
  options.frames = 10;
  make_test_clip(dir / "clip.mkv", options);
  const ProgramRun run = run_worker({"--video-transform", "--input", (dir / "clip.mkv").string(), "--output",
                                     (dir / "out.mkv").string(), "--first-frame", "0", "--end-frame", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("libcuda"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Cannot load"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Failed to"), std::string::npos) << run.err;
}

}  // namespace
