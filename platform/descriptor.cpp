/*
 * Implements the owned descriptor and the whole-file helpers on plain POSIX calls. Reads and
 * writes go to offset 0 with pread and pwrite, so the descriptor's file position is neither used
 * nor moved.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::platform {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor it means to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Descriptor::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool replace_file_content(int fd, std::string_view bytes) {
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
  if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) return false;
  // A shorter content must leave nothing of a longer earlier one behind.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return false;
  return ::fsync(fd) == 0;
}

std::optional<std::string> read_file_content(int fd, std::size_t max_size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 1 || static_cast<std::uint64_t>(info.st_size) > max_size) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  const ssize_t read = ::pread(fd, bytes.data(), bytes.size(), 0);
  if (read < 0 || static_cast<std::size_t>(read) != bytes.size()) return std::nullopt;
  return bytes;
}

bool lock_whole_file(int fd, bool wait) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however it grows
  // A signal can interrupt the waiting form, which is then tried again; other errors, such as a
  // lock held elsewhere without wait, return false.
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace veltrane::platform
