#include "tests/media/copy/copy_test_support.h"

#include <fstream>
#include <stdexcept>

namespace veltrane::test {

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

}  // namespace veltrane::test
