#pragma once
// One owned file descriptor, and the whole-content reads and writes and the
// locks of small files that are held open for their whole life (records,
// cursors).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane::platform {

// Closes its descriptor when destroyed or closed; -1 means none is held.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Replaces the whole content of the open file: one pwrite at offset 0 (a short
// write fails), truncation to the new size, fsync. True only when all succeed.
bool replace_file_content(int fd, std::string_view bytes);

// The whole content of the open file when its size is 1..`max_size` bytes,
// read with one pread of exactly that size; empty otherwise.
std::optional<std::string> read_file_content(int fd, std::size_t max_size);

// Takes a write lock over the whole open file. The lock belongs to the open
// file description (F_OFD_SETLK), so it conflicts with every other opening,
// also in this process, and the kernel drops it when the last descriptor of
// that opening closes, however the process ends. With `wait` the call blocks
// until the lock is free; without, a held lock makes it fail at once.
bool lock_whole_file(int fd, bool wait);

}  // namespace veltrane::platform
