#pragma once
// Fixture makers for the FFmpeg layer tests: tiny clips made by the ffmpeg
// command-line tool, in scratch folders.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace veltrane::media::clips {

using veltrane::test::ScratchFolder;

// ffmpeg -y with the given arguments, writing `output` last; true on success.
bool make_clip(const std::vector<std::string>& arguments, const std::filesystem::path& output);

// Several clips from one input in one ffmpeg run: each output is its encoder
// arguments and its path.
struct ClipOutput {
  std::vector<std::string> encoder;
  std::filesystem::path path;
};
bool make_clips(const std::vector<std::string>& input, const std::vector<ClipOutput>& outputs);

// The test source picture of the given size, rate and frame count, as ffmpeg
// input arguments.
std::vector<std::string> test_pattern(int width, int height, int frames, int rate = 25);

}  // namespace veltrane::media::clips
