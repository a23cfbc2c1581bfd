#pragma once
// A byte range of a file copied into a new file that replaces the destination
// only once the copy is complete and on disk. The bytes are copied as they
// are: nothing of the media is read.

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::media::copy {

struct FileRangeCopyResult {
  bool passed = false;
  std::uint64_t copied_bytes = 0;
  std::string error;  // a sentence of words and numbers that needs no escaping; empty when passed
  std::string detail;  // a source that could not be opened or an output not written: which file and why
};

// Copies [start, start + count) of `source` into a work file beside
// `destination` and moves it over the destination; a range that is empty or
// reaches past the source's end is refused. On any failure the
// destination is untouched and the work file removed. Throws only where the
// path functions of core/paths.h throw.
FileRangeCopyResult copy_file_range(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    std::uint64_t start, std::uint64_t count);

}  // namespace veltrane::media::copy
