/*
 * Builds ffmpeg command lines, runs them and reports success only when the tool exits with 0 and
 * the output files exist.
 */
#include "tests/media/foundation/ffmpeg_clips.h"

#include <iostream>

#include "tests/support/test_process.h"

namespace veltrane::media::clips {

namespace {

// Runs ffmpeg; its messages go to the test's standard error when it fails.
bool run_ffmpeg(const std::vector<std::string>& command) {
  const veltrane::test::ProgramRun run = veltrane::test::run_program(command);
  if (run.exit_code != 0) std::cerr << run.err;
  return run.exit_code == 0;
}

}  // namespace

bool make_clip(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
  // With -nostdin ffmpeg does not wait for input from the terminal, and -y lets it overwrite a
  // file left in place.
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.push_back(output.string());
  return run_ffmpeg(command) && std::filesystem::exists(output);
}

bool make_clips(const std::vector<std::string>& input, const std::vector<ClipOutput>& outputs) {
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  command.insert(command.end(), input.begin(), input.end());
  for (const ClipOutput& output : outputs) {
    // ffmpeg applies options to the next output named, so each encoder list has to come directly
    // before its own path.
    command.insert(command.end(), output.encoder.begin(), output.encoder.end());
    command.push_back(output.path.string());
  }
  if (!run_ffmpeg(command)) return false;
  for (const ClipOutput& output : outputs) {
    if (!std::filesystem::exists(output.path)) return false;
  }
  return true;
}

// The source has no end by itself; trim stops it. For 96, 64, 24 and 25 the filter reads
// testsrc2=size=96x64:rate=25,trim=end_frame=24, which keeps frames 0 to 23.
std::vector<std::string> test_pattern(int width, int height, int frames, int rate) {
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" +
              std::to_string(rate) + ",trim=end_frame=" + std::to_string(frames)};
}

}  // namespace veltrane::media::clips
