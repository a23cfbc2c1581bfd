/*
 * Maps a whole file through a descriptor needed just during open, then hands the mapping from
 * owner to owner by move. A null pointer with size 0 stands for both an empty file and a
 * moved-from object.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>

#include <utility>

#include "platform/files.h"

namespace veltrane::platform {

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const auto file = ReadOnlyFile::open(path);
  if (!file) return std::nullopt;
  if (file->size() == 0) return MappedFile(nullptr, 0);  // mmap refuses a zero length
  // Matters where size_t is narrower than the file size, as the cast below would cut the length
  // short.
  if (file->size() > SIZE_MAX) return std::nullopt;
  const auto size = static_cast<std::size_t>(file->size());
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->descriptor(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  // One forward pass: let the kernel read ahead generously. The mapping outlives the descriptor.
  (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const std::uint8_t*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test, self-assignment would unmap the very bytes being kept.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  // Clearing both fields makes a repeated release do nothing.
  data_ = nullptr;
  size_ = 0;
}

}  // namespace veltrane::platform
