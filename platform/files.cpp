#include "platform/files.h"
#include "platform/filetime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace veltrane::platform {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The one rename over a target of every publishing move.
// `replace` false never replaces: a name taken meanwhile sets `taken`.
bool rename_onto_file(const std::filesystem::path& from, const std::filesystem::path& target, std::string* error,
                      bool replace = true, bool* taken = nullptr) {
  // A rename would replace a FIFO or device node (as root, /dev/null itself); a
  // symbolic link to a regular file is replaced like the file.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    if (error) *error = "target is not a regular file";
    return false;
  }
  const int moved = replace ? ::rename(from.c_str(), target.c_str())
                            : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (moved != 0) {
    const int code = errno;
    if (taken) *taken = !replace && code == EEXIST;
    if (error) *error = errno_text(code);
    return false;
  }
  sync_directory(target.parent_path());
  return true;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_nlink)};
}

bool is_on_network_file_system(const std::filesystem::path& path) {
  // Magic numbers of statfs f_type (linux/magic.h and the file systems' own headers).
  static constexpr unsigned long network_types[] = {
      0x6969,      // NFS
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x517B,      // SMB
      0x00C36400,  // Ceph
      0x01021997,  // 9P (v9fs)
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x65735546,  // FUSE
  };
  std::filesystem::path probe = path;
  std::error_code ec;
  while (!probe.empty() && !std::filesystem::exists(probe, ec)) {
    const auto parent = probe.parent_path();
    if (parent == probe) break;
    probe = parent;
  }
  if (probe.empty()) probe = ".";
  struct statfs info {};
  if (::statfs(probe.c_str(), &info) != 0) return false;
  const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul;
  for (unsigned long network : network_types) {
    if (type == network) return true;
  }
  return false;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      arguments.emplace_back(all.substr(start));
      break;
    }
    arguments.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

bool sync_directory(const std::filesystem::path& directory) {
  const auto folder = directory.empty() ? std::filesystem::path(".") : directory;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::optional<WorkFile> WorkFile::create(const std::filesystem::path& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = errno_text(errno);
    return std::nullopt;
  }
  return WorkFile(path, fd);
}

WorkFile::WorkFile(WorkFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

WorkFile::~WorkFile() { discard(); }

bool WorkFile::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

bool WorkFile::sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

bool WorkFile::move_to(const std::filesystem::path& target, bool sync, bool replace, std::string* error,
                       bool* taken) {
  if (taken) *taken = false;
  if (fd_ < 0 || !owned_) {
    if (error) *error = "work file is not open";
    return false;
  }
  if (sync && ::fsync(fd_) != 0) {
    if (error) *error = errno_text(errno);
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    if (error) *error = errno_text(errno);
    return false;
  }
  if (!rename_onto_file(path_, target, error, replace, taken)) return false;
  owned_ = false;
  return true;
}

bool WorkFile::publish(const std::filesystem::path& target, std::string* error) {
  return move_to(target, true, true, error, nullptr);
}

bool WorkFile::publish_replacing(const std::filesystem::path& target, std::string* error) {
  struct stat info {};
  const bool replaces = ::lstat(target.c_str(), &info) == 0;
  return move_to(target, replaces, true, error, nullptr);
}

bool WorkFile::publish_new(const std::filesystem::path& target, std::string* error, bool* taken) {
  return move_to(target, false, false, error, taken);
}

bool replace_file(const std::filesystem::path& staged, const std::filesystem::path& target, std::string* error) {
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0) {
    const int fd = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (error) *error = errno_text(errno);
      return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int sync_error = errno;
    ::close(fd);
    if (!synced) {
      if (error) *error = errno_text(sync_error);
      return false;
    }
  }
  return rename_onto_file(staged, target, error);
}

NewFile reserve_new_file(const std::filesystem::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno == EEXIST ? NewFile::exists : NewFile::failed;
  ::close(fd);
  return NewFile::created;
}

void WorkFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (owned_ && !path_.empty()) {
    ::unlink(path_.c_str());
  }
  owned_ = false;
}

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) { return open_with(path, false); }

std::optional<ReadOnlyFile> ReadOnlyFile::open_own(const std::filesystem::path& path) { return open_with(path, true); }

std::optional<ReadOnlyFile> ReadOnlyFile::open_with(const std::filesystem::path& path, bool own_only) {
  // O_NONBLOCK keeps the open of a FIFO without writer from hanging; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (own_only ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      (own_only && info.st_uid != ::geteuid())) {
    ::close(fd);
    return std::nullopt;
  }
  const std::int64_t ticks = filetime_from_unix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  return ReadOnlyFile(fd, static_cast<std::uint64_t>(info.st_size), ticks);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), modification_time_(other.modification_time_) {
  other.fd_ = -1;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    modification_time_ = other.modification_time_;
    other.fd_ = -1;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t count) const {
  if (fd_ < 0) return std::nullopt;
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t position = offset + done;
    if (position < offset || position > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    const ssize_t got = ::pread(fd_, buffer + done, count - done, static_cast<off_t>(position));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::optional<OpenFileState> ReadOnlyFile::state() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0 || info.st_size < 0) return std::nullopt;
  return OpenFileState{static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                       static_cast<std::int64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino)};
}

void ReadOnlyFile::advise_random_access() const {
  if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
}

namespace {

// The whole of an opened file, or nothing when it is (or grows) larger than `max_bytes`.
std::optional<std::string> read_bounded(const std::optional<ReadOnlyFile>& file, std::uint64_t max_bytes) {
  if (!file || file->size() > max_bytes) return std::nullopt;
  constexpr std::size_t chunk = 64 * 1024;
  std::string text;
  text.reserve(static_cast<std::size_t>(file->size()));
  for (;;) {
    const std::size_t used = text.size();
    // One byte past the limit is enough to tell that the file grew beyond it.
    const std::uint64_t left = max_bytes - used;
    const std::size_t wanted = left >= chunk ? chunk : static_cast<std::size_t>(left) + 1;
    text.resize(used + wanted);
    const auto got = file->read_at(used, text.data() + used, wanted);
    if (!got) return std::nullopt;
    text.resize(used + *got);
    if (text.size() > max_bytes) return std::nullopt;
    if (*got < wanted) return text;
  }
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_bounded(ReadOnlyFile::open(path), max_bytes);
}

std::optional<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_bounded(ReadOnlyFile::open_own(path), max_bytes);
}

std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view label) {
  static std::atomic<unsigned long> counter{0};
  std::string suffix = ".";
  suffix += label;
  suffix += '-';
  suffix += std::to_string(::getpid());
  suffix += '-';
  suffix += std::to_string(counter.fetch_add(1));
  // A long target name would push the sibling's past the 255 bytes a name may
  // take: shorten the target's part, never inside a UTF-8 sequence.
  constexpr std::size_t name_max = 255;
  std::string name = target.filename().string();
  const std::size_t room = suffix.size() < name_max ? name_max - suffix.size() : 0;
  if (name.size() > room) {
    std::size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return target.parent_path() / (name + suffix);
}

bool write_file_atomic(const std::filesystem::path& target, std::string_view bytes, std::string* error) {
  auto work = WorkFile::create(unique_sibling(target, "tmp"), error);
  if (!work) return false;
  if (!work->write(bytes)) {
    if (error) *error = errno_text(errno);
    return false;
  }
  return work->publish(target, error);
}

}  // namespace veltrane::platform
