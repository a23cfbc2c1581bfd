/*
 * Makes tiny clips by running ffmpeg, and lists a clip's frames by parsing the csv text that
 * ffprobe prints, one line per frame.
 */
#include "tests/media/index/index_clips.h"

#include <sstream>

#include "tests/support/test_process.h"

namespace veltrane::media::testing {

namespace fs = std::filesystem;

bool make_clip(const std::vector<std::string>& arguments, const fs::path& output) {
  // Without -nostdin ffmpeg could read the test's own input; -y lets it replace an existing output
  // without asking.
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.push_back(output.string());
  return veltrane::test::run_program(command).exit_code == 0 && fs::exists(output);
}

std::vector<ProbedFrame> probe_frames(const fs::path& clip) {
  const std::string text =
      veltrane::test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "frame=key_frame,pict_type", "-of", "csv=p=0", clip.string()})
          .out;
  std::vector<ProbedFrame> frames;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Skips lines too short to hold both fields, which keeps line[2] in range. A line "1,I" gives
    // a key frame of type I, "0,B" a non-key frame of type B.
    if (line.size() < 3) continue;
    frames.push_back({line[0] == '1', line[2]});
  }
  return frames;
}


}  // namespace veltrane::media::testing
