#pragma once
// Fixture makers for the FFmpeg layer tests: a scratch folder per test and tiny
// clips made by the ffmpeg command-line tool.

#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::media::clips {

// A fresh folder under the system temporary folder, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program with arguments (no shell); returns its exit status and, when
// `output` is given, its standard output.
int run_program(const std::vector<std::string>& arguments, std::string* output = nullptr);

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
