#include "tests/media/copy/copy_test_support.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_clips.h"
#include "tests/support/test_process.h"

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

std::vector<std::string> probe_packet_hashes(const std::filesystem::path& path, int stream_index) {
  return lines_of(run_ffprobe({"-select_streams", std::to_string(stream_index), "-show_data_hash", "MD5",
                               "-show_entries", "packet=data_hash", "-of", "csv=p=0", path.string()}));
}

double probe_earliest_timestamp(const std::filesystem::path& path) {
  double earliest = std::numeric_limits<double>::max();
  for (const std::string& line :
       lines_of(run_ffprobe({"-show_entries", "packet=pts_time,dts_time", "-of", "csv=p=0", path.string()}))) {
    std::istringstream fields(line);
    for (std::string value; std::getline(fields, value, ',');) {
      if (value != "N/A" && !value.empty()) earliest = std::min(earliest, std::stod(value));
    }
  }
  return earliest;
}

std::vector<double> probe_packet_times(const std::filesystem::path& path, int stream_index) {
  std::vector<double> times;
  for (const std::string& line : lines_of(run_ffprobe({"-select_streams", std::to_string(stream_index),
                                                       "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                                                       path.string()}))) {
    times.push_back(std::stod(line));
  }
  return times;
}

std::vector<std::string> decoded_frame_hashes(const std::filesystem::path& path, const std::string& map) {
  const ProgramRun run =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map", map, "-f", "framemd5", "-"});
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg framemd5 failed: " + run.err);
  std::vector<std::string> hashes;
  for (const std::string& line : lines_of(run.out)) {
    if (line.front() == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

std::string probe_stream_tag(const std::filesystem::path& path, int stream_index, const std::string& key) {
  const auto lines = lines_of(run_ffprobe({"-select_streams", std::to_string(stream_index), "-show_entries",
                                           "stream_tags=" + key, "-of", "csv=p=0", path.string()}));
  return lines.empty() ? std::string() : lines.front();
}

std::int64_t report_number(const std::string& report, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const std::size_t at = report.find(pattern);
  if (at == std::string::npos) return -1;
  return std::stoll(report.substr(at + pattern.size()));
}

void flip_byte(const std::filesystem::path& path, std::uint64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(~byte);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(&byte, 1);
  if (!file) throw std::runtime_error("cannot change a byte of " + path.string());
}

std::pair<std::uint64_t, std::uint64_t> probe_packet_position(const std::filesystem::path& path, int stream_index,
                                                              int packet_index) {
  const auto lines = lines_of(run_ffprobe({"-select_streams", std::to_string(stream_index), "-show_entries",
                                           "packet=pos,size", "-of", "csv=p=0", path.string()}));
  const std::string& line = lines.at(static_cast<std::size_t>(packet_index));
  const std::size_t comma = line.find(',');
  // ffprobe prints size before pos.
  return {std::stoull(line.substr(comma + 1)), std::stoull(line.substr(0, comma))};
}

}  // namespace veltrane::test
