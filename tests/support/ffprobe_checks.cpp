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

VideoFrameProbe probe_video_frames(const std::filesystem::path& path) {
  VideoFrameProbe probe;
  // With the section name printed first, stream, packet and frame lines can be told apart.
  for (const std::string& line :
       lines_of(run_ffprobe({"-select_streams", "v:0", "-show_entries", "stream=codec_name:packet=flags:frame=pict_type",
                             "-of", "csv=p=1", path.string()}))) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || comma + 1 >= line.size()) continue;
    const std::string section = line.substr(0, comma);
    const std::string value = line.substr(comma + 1);
    // A stream line may go on with side-data entries after the codec name.
    if (section == "stream") probe.codec_name = value.substr(0, value.find(','));
    if (section == "packet") probe.packet_key_flags += value.front() == 'K' ? 'K' : '_';
    if (section == "frame") probe.frame_types += value.front();
  }
  return probe;
}

std::vector<StreamProbe> probe_streams(const std::filesystem::path& path) {
  std::vector<StreamProbe> streams;
  std::vector<bool> seen;
  int current = -1;
  // One "key=value" line per field, each stream starting with its index. A
  // transport stream lists its streams again under their program: only the
  // first listing of an index counts.
  for (const std::string& line : lines_of(run_ffprobe(
           {"-count_packets", "-show_entries",
            "stream=index,codec_type,codec_name,nb_read_packets:stream_disposition=attached_pic", "-of",
            "default=nw=1", path.string()}))) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "index") {
      const int index = std::stoi(value);
      if (index < 0 || index > 1000) throw std::runtime_error("probe_streams: odd stream index " + value);
      const auto slot = static_cast<std::size_t>(index);
      if (seen.size() <= slot) seen.resize(slot + 1, false);
      if (streams.size() <= slot) streams.resize(slot + 1);
      current = seen[slot] ? -1 : index;
      seen[slot] = true;
      continue;
    }
    if (current < 0) continue;
    StreamProbe& stream = streams[static_cast<std::size_t>(current)];
    if (key == "codec_type") stream.codec_type = value;
    if (key == "codec_name") stream.codec_name = value;
    if (key == "nb_read_packets") stream.packets = value == "N/A" ? 0 : std::stoi(value);
    if (key == "DISPOSITION:attached_pic") stream.attached_picture = value == "1";
  }
  return streams;
}

}  // namespace veltrane::test
