#include "tests/media/foundation/ffmpeg_clips.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace veltrane::media::clips {

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int run_program(const std::vector<std::string>& arguments, std::string* output) {
  int pipe_ends[2] = {-1, -1};
  if (output != nullptr && pipe(pipe_ends) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    if (output != nullptr) {
      dup2(pipe_ends[1], STDOUT_FILENO);
      close(pipe_ends[0]);
      close(pipe_ends[1]);
    } else {
      dup2(null_fd, STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (output != nullptr) {
    close(pipe_ends[1]);
    char buffer[4096];
    ssize_t count;
    while ((count = read(pipe_ends[0], buffer, sizeof buffer)) > 0) output->append(buffer, count);
    close(pipe_ends[0]);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_clip(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.push_back(output.string());
  return run_program(command) == 0 && std::filesystem::exists(output);
}

bool make_clips(const std::vector<std::string>& input, const std::vector<ClipOutput>& outputs) {
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  command.insert(command.end(), input.begin(), input.end());
  for (const ClipOutput& output : outputs) {
    command.insert(command.end(), output.encoder.begin(), output.encoder.end());
    command.push_back(output.path.string());
  }
  if (run_program(command) != 0) return false;
  for (const ClipOutput& output : outputs) {
    if (!std::filesystem::exists(output.path)) return false;
  }
  return true;
}

std::vector<std::string> test_pattern(int width, int height, int frames, int rate) {
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" +
              std::to_string(rate) + ",trim=end_frame=" + std::to_string(frames)};
}

}  // namespace veltrane::media::clips
