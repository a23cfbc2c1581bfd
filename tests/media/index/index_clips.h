#pragma once
// Fixture makers for the index tests: tiny clips made by the ffmpeg tool in
// scratch folders, the frames ffprobe sees in them.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace veltrane::media::testing {

using veltrane::test::ScratchFolder;

// `ffmpeg -y -v error ARGS OUTPUT`; true when the tool succeeded.
bool make_clip(const std::vector<std::string>& arguments, const std::filesystem::path& output);

struct ProbedFrame {
  bool key = false;
  char picture_type = '?';
};

// The decoded frames of the first video stream, in display order, as ffprobe sees them.
std::vector<ProbedFrame> probe_frames(const std::filesystem::path& clip);

}  // namespace veltrane::media::testing
