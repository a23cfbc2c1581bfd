#include "tests/support/test_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace veltrane::test {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "veltrane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  path_ = fs::canonical(pattern);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path ScratchFolder::write(const std::string& name, const std::string& bytes) const {
  const fs::path path = path_ / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<std::string> ScratchFolder::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> folder_tree(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

struct timespec change_time(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return info.st_ctim;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

void rewrite_in_place_keeping_time(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + path.string());
  // A sibling touched until its change time passes the file's: the next change is a tick later.
  const fs::path tick = path.string() + ".tick";
  do {
    write_file_bytes(tick, {0});
  } while (!later(change_time(tick), before.st_ctim));
  fs::remove(tick);
  {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set times");
}

platform::ReleaseReservation scripted_release(const std::filesystem::path& reserved, ReleaseScript script,
                                              int& releases) {
  return [reserved, script, &releases] {
    ++releases;
    if (script == ReleaseScript::refused) return false;
    std::filesystem::remove(reserved);
    if (script == ReleaseScript::planted) {
      const std::string text = kPlantedText;
      write_file_bytes(reserved, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    return true;
  };
}

std::string with_unknown_segment_size(std::string mkv) {
  const std::size_t segment = mkv.find("\x18\x53\x80\x67");
  if (segment == std::string::npos || segment + 4 >= mkv.size()) return mkv;
  const auto first = static_cast<unsigned char>(mkv[segment + 4]);
  std::size_t length = 1;
  while (length < 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
  mkv[segment + 4] = static_cast<char>(first | ((0x80u >> (length - 1)) - 1));
  for (std::size_t i = 1; i < length; ++i) mkv[segment + 4 + i] = '\xff';
  return mkv;
}

}  // namespace veltrane::test
