#pragma once
// Scratch files of the fuzz targets whose code under test reads or writes
// files: one path per process and name, rewritten by every run.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace veltrane::fuzz {

// "veltrane-fuzz-<pid>-<name>" under the temporary folder.
inline std::string scratch_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("veltrane-fuzz-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// Replaces the file at `path` with the input; aborts when it cannot, since a
// run on a stale file would test the wrong bytes.
inline void write_scratch_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

inline std::vector<std::uint8_t> read_scratch_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace veltrane::fuzz
