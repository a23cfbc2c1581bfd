#pragma once
// A regular file mapped read-only into memory, so that a whole-file scan of a
// multi-gigabyte stream costs address space and page cache, not heap.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace veltrane::platform {

// The bytes of a regular file as they were when it was mapped. A file that
// another process truncates while it is mapped raises SIGBUS on access past
// the new end: use it for files this process reads on its own.
class MappedFile {
 public:
  // Empty when the name is missing, unreadable, not a regular file (a FIFO or
  // device is refused without blocking) or cannot be mapped. An empty file
  // gives an empty span.
  static std::optional<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release();
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace veltrane::platform
