#include "tests/media/copy/copy_test_support.h"

#include <fstream>
#include <stdexcept>

#include "tests/support/media_copy.h"

namespace veltrane::test {

std::int64_t report_number(const std::string& report, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const std::size_t at = report.find(pattern);
  if (at == std::string::npos) return -1;
  return std::stoll(report.substr(at + pattern.size()));
}

void write_adts_rate_change(const std::filesystem::path& clip, const std::filesystem::path& output) {
  MediaCopyChanges changes;
  changes.packet = [](int stream, std::size_t index, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    if (stream == 1 && index * 1024 >= 2200U * 48 && out.size() > 2) {
      out[2] = static_cast<std::uint8_t>((out[2] & ~0x3C) | (4 << 2));  // sampling_frequency_index 4
    }
    return out;
  };
  copy_media_file(clip, output, changes);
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

}  // namespace veltrane::test
