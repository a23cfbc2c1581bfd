#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_clips.h"

namespace veltrane::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string run_ffprobe(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffprobe", "-v", "error"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("run_ffprobe: pipe failed");
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    throw std::runtime_error("run_ffprobe: fork failed");
  }
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(pipe_ends[0], buffer, sizeof buffer);
    if (count > 0) {
      output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("run_ffprobe: ffprobe failed for " + arguments.back());
  }
  return output;
}

std::string probe_frame_types(const std::filesystem::path& path) {
  std::string types;
  for (const std::string& line : lines_of(run_ffprobe(
           {"-select_streams", "v:0", "-show_entries", "frame=pict_type", "-of", "csv=p=0", path.string()}))) {
    types += line.front();
  }
  return types;
}

std::string probe_packet_key_flags(const std::filesystem::path& path) {
  std::string flags;
  for (const std::string& line : lines_of(run_ffprobe(
           {"-select_streams", "v:0", "-show_entries", "packet=flags", "-of", "csv=p=0", path.string()}))) {
    flags += line.front() == 'K' ? 'K' : '_';
  }
  return flags;
}

std::vector<std::string> probe_stream_codecs(const std::filesystem::path& path) {
  struct Entry {
    std::string type, name;
  };
  std::vector<Entry> entries;
  // One "key=value" line per field; each stream starts with its index.
  for (const std::string& line : lines_of(run_ffprobe(
           {"-show_entries", "stream=index,codec_type,codec_name", "-of", "default=nw=1", path.string()}))) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "index") entries.emplace_back();
    if (entries.empty()) continue;
    if (key == "codec_type") entries.back().type = value;
    if (key == "codec_name") entries.back().name = value;
  }
  std::vector<std::string> codecs;
  for (const Entry& entry : entries) codecs.push_back(entry.type + ":" + entry.name);
  return codecs;
}

int probe_packet_count(const std::filesystem::path& path, int stream_index) {
  const std::string text = run_ffprobe({"-select_streams", std::to_string(stream_index), "-count_packets",
                                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                                        path.string()});
  return std::stoi(text);
}

}  // namespace veltrane::test
