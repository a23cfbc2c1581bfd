#pragma once
// Fixture makers for the index tests: tiny clips made by the ffmpeg tool, the
// frames ffprobe sees in them.

#include <filesystem>
#include <string>
#include <vector>


namespace veltrane::media::testing {

// A fresh folder under the test temporary folder, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a program (no shell); its exit status, and its standard output when asked.
int run_program(const std::vector<std::string>& arguments, std::string* output = nullptr);

// `ffmpeg -y -v error ARGS OUTPUT`; true when the tool succeeded.
bool make_clip(const std::vector<std::string>& arguments, const std::filesystem::path& output);

struct ProbedFrame {
  bool key = false;
  char picture_type = '?';
};

// The decoded frames of the first video stream, in display order, as ffprobe sees them.
std::vector<ProbedFrame> probe_frames(const std::filesystem::path& clip);

}  // namespace veltrane::media::testing
