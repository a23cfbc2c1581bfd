/*
 * Publishes new files so that their names appear with finished content, and reads files through
 * checked descriptors. A WorkFile starts unnamed where the file system allows it, otherwise under
 * the given path; it is written, then given its target name by a publish method, most of which
 * meet in move_to, while discard removes what was not published. ReadOnlyFile accepts regular
 * files alone and reads by offset, and read_bounded builds the whole-file readers on it. The
 * simulation flags, the named-file observer and the read hook are shared by the whole process.
 */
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
#include <memory>
#include <mutex>

namespace veltrane::platform {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The simulation flags make the code take its fallback path on a file system that does support the
// feature.
std::atomic<bool> simulate_no_unnamed_files{false};

std::function<void(const std::filesystem::path&)>& named_file_observer() {
  static std::function<void(const std::filesystem::path&)> observer;
  return observer;
}

void tell_named(const std::filesystem::path& path) {
  if (named_file_observer()) named_file_observer()(path);
}
std::atomic<bool> simulate_no_rename_noreplace{false};
std::atomic<bool> simulate_no_front_insertion{false};

// One counter for every sibling name this process makes.
std::atomic<unsigned long> sibling_counter{0};

// The label "tmp" in process 1234 gives ".tmp-1234-0" when the counter is at 0. The process id
// keeps processes apart, the atomic counter keeps threads apart.
std::string process_unique_suffix(std::string_view label) {
  std::string suffix = ".";
  suffix += label;
  suffix += '-';
  suffix += std::to_string(::getpid());
  suffix += '-';
  suffix += std::to_string(sibling_counter.fetch_add(1));
  return suffix;
}

// renameat2(RENAME_NOREPLACE), or on a file system without it a link to the
// new name (which never replaces either) and the old name's removal.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& target) {
  if (!simulate_no_rename_noreplace &&
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // EINVAL and ENOSYS mean the flag or the call is not supported and lead on to the link; other
  // errors, EEXIST among them, are final.
  if (!simulate_no_rename_noreplace && errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), target.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// The one rename over a target of every publishing move.
// `replace` false never replaces: a name taken meanwhile sets `taken`.
bool rename_onto_file(const std::filesystem::path& from, const std::filesystem::path& target, std::string* error,
                      bool replace = true, bool* taken = nullptr) {
  // A rename would replace a FIFO or device node (as root, /dev/null itself); a
  // symbolic link to a regular file is replaced like the file.
  if (!is_replaceable_destination(target)) {
    if (error) *error = "target is not a regular file";
    return false;
  }
  const int moved = replace ? ::rename(from.c_str(), target.c_str()) : rename_no_replace(from, target);
  if (moved != 0) {
    const int code = errno;
    if (taken) *taken = !replace && code == EEXIST;
    if (error) *error = errno_text(code);
    return false;
  }
  // The rename has already taken effect, so a folder that cannot be synced does not turn the move
  // into a failure.
  sync_directory(target.parent_path());
  return true;
}

// Gives the open file `fd` what the user set on the file it replaces: owner
// and group where this process may set them (refused is no error), then the
// permission bits. Set-id bits are not carried to content they were not set
// for. False only when the new file would be more open than the old one.
bool take_over_attributes(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Refused: the new file keeps this process's owner and group.
  }
  const mode_t wanted = old.st_mode & 0777;
  if (::fchmod(fd, wanted) == 0) return true;
  struct stat now {};
  // A refused chmod is tolerated when no extra bit is left: with 0640 wanted, a file at 0600
  // passes, while 0644 has the extra bit 0004 and fails.
  return ::fstat(fd, &now) == 0 && (now.st_mode & 0777 & ~wanted) == 0;
}

// The existing file a move onto `target` replaces (links followed), if any.
std::optional<struct stat> replaced_file(const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed file `fd` the name `target`; never replaces (EEXIST).
int link_unnamed(int fd, const std::filesystem::path& target) {
  // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to reach the file behind
  // it. This form works without the privilege that linking the descriptor directly with
  // AT_EMPTY_PATH may ask for.
  return ::linkat(AT_FDCWD, descriptor_path(fd).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
}

// Moves the unnamed file `fd` over `target`: linked to a fresh hidden sibling,
// then renamed over the target; the hidden name never outlives this call.
bool link_unnamed_over(int fd, const std::filesystem::path& target, std::string* error) {
  if (!is_replaceable_destination(target)) {
    if (error) *error = "target is not a regular file";
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    // linkat cannot replace an existing name, hence the detour over a sibling in the target's
    // folder. Each attempt draws a new counter value, so a name left by an earlier process with
    // the same id is passed over.
    const std::filesystem::path hidden = bounded_sibling(target, ".", process_unique_suffix("veltrane-link"));
    if (link_unnamed(fd, hidden) != 0) {
      if (errno == EEXIST) continue;
      if (error) *error = errno_text(errno);
      return false;
    }
    if (rename_onto_file(hidden, target, error)) return true;
    ::unlink(hidden.c_str());
    return false;
  }
  if (error) *error = errno_text(EEXIST);
  return false;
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
  // The path may not exist yet, so the nearest existing ancestor is asked: for
  // /mnt/share/new/a.mov with only /mnt/share present, that is /mnt/share. The root is its own
  // parent and ends the climb; a relative path may run empty and then stands for the current
  // folder.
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
  // The table holds 32-bit values and a signed f_type may arrive sign-extended, so the low 32 bits
  // are compared.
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
  // Each argument ends with a NUL, so empty ones survive: "run", NUL, NUL, "x", NUL give three
  // arguments, the middle one empty. A last piece without a NUL is still taken.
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
  // Syncing a file does not make its new name durable; the folder entry needs its own fsync.
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void simulate_file_system_limits(const SimulatedFileSystemLimits& limits) {
  simulate_no_unnamed_files = limits.no_unnamed_files;
  simulate_no_rename_noreplace = limits.no_rename_noreplace;
  simulate_no_front_insertion = limits.no_front_insertion;
}

void observe_named_files(std::function<void(const std::filesystem::path&)> observer) {
  named_file_observer() = std::move(observer);
}

FrontInsertion insert_file_front(int fd, std::uint64_t bytes) {
  FrontInsertion result;
  using Outcome = FrontInsertion::Outcome;
  struct statfs volume {};
  if (simulate_no_front_insertion || ::fstatfs(fd, &volume) != 0 || volume.f_bsize <= 0) {
    result.outcome = Outcome::unsupported;
    return result;
  }
  const auto block = static_cast<std::uint64_t>(volume.f_bsize);
  // The file system inserts whole blocks only, so the request is rounded up: 5000 bytes with
  // blocks of 4096 become 8192, and result.bytes tells the caller the real shift.
  const std::uint64_t length = (bytes + block - 1) / block * block;
  int status = -1;
  do {
    status = ::fallocate(fd, FALLOC_FL_INSERT_RANGE, 0, static_cast<off_t>(length));
  } while (status != 0 && errno == EINTR);
  if (status == 0) {
    result.outcome = Outcome::inserted;
    result.bytes = length;
  } else if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS || errno == ENODEV) {
    // These errors say that the insertion is not possible here, so a caller can choose another
    // way; others, such as a full disk, are reported as text.
    result.outcome = Outcome::unsupported;
  } else {
    result.error = errno_text(errno);
  }
  return result;
}

bool is_replaceable_destination(const std::filesystem::path& target) {
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) return S_ISREG(existing.st_mode);
  return errno == ENOENT;  // a dangling link is replaced like a missing name
}

std::optional<WorkFile> WorkFile::create(const std::filesystem::path& path, std::string* error) {
  if (!simulate_no_unnamed_files) {
    const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string name = descriptor_path(fd);
      // Publishing links the file in through its /proc name.
      if (::access(name.c_str(), F_OK) == 0) return WorkFile(std::move(name), fd, false);
      ::close(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      // The errors excluded above mean that O_TMPFILE is not supported; others, such as a missing
      // permission, would stop a named file as well.
      if (error) *error = errno_text(errno);
      return std::nullopt;
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = errno_text(errno);
    return std::nullopt;
  }
  return WorkFile(path, fd, true);
}

WorkFile::WorkFile(WorkFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), named_(other.named_), owned_(other.owned_) {
  // The source gives up descriptor and ownership, so its destructor neither closes nor unlinks
  // what moved.
  other.fd_ = -1;
  other.owned_ = false;
}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    named_ = other.named_;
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
    // write may take part of the bytes, so the loop goes on from there. When the call fails, errno
    // is left for the caller; write_file_atomic reports it.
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

// Common end of publish, publish_replacing and publish_new. Until the final link or rename
// succeeds the target keeps its old content. A named work file whose move fails stays owned, so
// discard still removes it.
bool WorkFile::move_to(const std::filesystem::path& target, bool sync, bool replace, std::string* error,
                       bool* taken) {
  if (taken) *taken = false;
  if (fd_ < 0 || !owned_) {
    if (error) *error = "work file is not open";
    return false;
  }
  if (replace) {
    // Done before the move: afterwards, the new content would stand at the target for a moment
    // with the wrong permissions.
    if (const auto old = replaced_file(target); old && !take_over_attributes(fd_, *old)) {
      if (error) *error = "cannot give the new file the replaced file's permissions";
      return false;
    }
  }
  // The content must reach the disk before the name does, or a crash could leave the target name
  // on an empty or partial file.
  if (sync && ::fsync(fd_) != 0) {
    if (error) *error = errno_text(errno);
    return false;
  }
  if (!named_) {
    // Linked while open (the /proc name lives only as long as the descriptor);
    // unnamed, the file leaves nothing behind when this fails.
    bool moved = false;
    if (replace) {
      moved = link_unnamed_over(fd_, target, error);
    } else if (!is_replaceable_destination(target)) {
      if (error) *error = "target is not a regular file";
    } else if (link_unnamed(fd_, target) == 0) {
      moved = true;
      sync_directory(target.parent_path());
    } else {
      // EEXIST is the one failure that says another file holds the name, so a caller can tell a
      // lost race from an error.
      if (taken) *taken = errno == EEXIST;
      if (error) *error = errno_text(errno);
    }
    ::close(fd_);
    fd_ = -1;
    owned_ = false;
    if (moved) tell_named(target);
    return moved;
  }
  const int fd = fd_;
  // Cleared before the close, because a descriptor must not be closed again after a failing close
  // and discard would do so. owned_ stays set, so discard still unlinks the file.
  fd_ = -1;
  if (::close(fd) != 0) {
    if (error) *error = errno_text(errno);
    return false;
  }
  if (!rename_onto_file(path_, target, error, replace, taken)) return false;
  owned_ = false;
  tell_named(target);
  return true;
}

bool WorkFile::publish(const std::filesystem::path& target, std::string* error) {
  return move_to(target, true, true, error, nullptr);
}

bool WorkFile::publish_replacing(const std::filesystem::path& target, std::string* error) {
  struct stat info {};
  // The content is synced only where something stands at the target, since a crash could then cost
  // the old content too. lstat counts a dangling link as standing.
  const bool replaces = ::lstat(target.c_str(), &info) == 0;
  return move_to(target, replaces, true, error, nullptr);
}

bool WorkFile::publish_new(const std::filesystem::path& target, std::string* error, bool* taken, bool sync) {
  return move_to(target, sync, false, error, taken);
}

bool replace_file(const std::filesystem::path& staged, const std::filesystem::path& target, std::string* error) {
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0) {
    // The staged file arrives as a path, so it is opened here to take over the old attributes and
    // be synced; fsync works on a read-only descriptor. Without a standing target this step is
    // left out.
    const int fd = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (error) *error = errno_text(errno);
      return false;
    }
    const auto old = replaced_file(target);
    const bool kept = !old || take_over_attributes(fd, *old);
    const bool synced = kept && ::fsync(fd) == 0;
    // Kept now, because the close below may overwrite errno.
    const int sync_error = errno;
    ::close(fd);
    if (!kept) {
      if (error) *error = "cannot give the new file the replaced file's permissions";
      return false;
    }
    if (!synced) {
      if (error) *error = errno_text(sync_error);
      return false;
    }
  }
  return rename_onto_file(staged, target, error);
}

bool move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& target, bool* taken,
                       std::string* error) {
  if (taken) *taken = false;
  return rename_onto_file(from, target, error, false, taken);
}

NewFile reserve_new_file(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL joins the test and the creation in one step, so of two callers one gets created and the
  // other exists. The empty file stays as the reservation.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno == EEXIST ? NewFile::exists : NewFile::failed;
  ::close(fd);
  tell_named(path);
  return NewFile::created;
}

bool WorkFile::publish_new_first_free(const std::function<std::filesystem::path()>& next_name, int attempts,
                                      std::filesystem::path* published, FileIdentity* identity, std::string* error) {
  if (fd_ < 0 || !owned_) {
    if (error) *error = "work file is not open";
    return false;
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    if (error) *error = errno_text(errno);
    discard();
    return false;
  }
  if (identity) {
    *identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                 static_cast<std::uint64_t>(info.st_nlink)};
  }
  if (named_) {
    // The rename goes by path and needs no descriptor, so the file is closed before the first
    // attempt and a close error can still prevent publishing.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      if (error) *error = errno_text(errno);
      discard();
      return false;
    }
  }
  // With no attempts, or with every tried name taken, the reported error is EEXIST. Other errors
  // end the loop, as another name is not expected to help.
  int code = EEXIST;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::filesystem::path target = next_name();
    // Neither a link nor a no-replace rename ever replaces what stands at the name.
    const int moved = named_ ? rename_no_replace(path_, target) : link_unnamed(fd_, target);
    if (moved == 0) {
      if (published) *published = target;
      if (!named_) ::close(fd_);
      fd_ = -1;
      owned_ = false;
      tell_named(target);
      return true;
    }
    code = errno;
    if (code != EEXIST) break;
  }
  if (error) *error = errno_text(code);
  discard();
  // discard closes and unlinks and may change errno, so the reason is put back for the caller.
  errno = code;
  return false;
}

// May run more than once. Publishing clears owned_, so a published file is not unlinked; for an
// unnamed file path_ is a /proc name, hence the test of named_ below.
void WorkFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // An unnamed file is gone with its descriptor.
  if (owned_ && named_ && !path_.empty()) {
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
  // Checked on the open descriptor, so the answer holds for the file that will be read even when
  // the path changes meanwhile.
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

namespace {

// Only tests set a read hook: a read checks the flag alone while none is set.
std::atomic<bool> read_hook_set = false;
std::mutex read_hook_mutex;
std::shared_ptr<const FileReadHook> read_hook;

void call_read_hook(int fd) {
  // The acquire pairs with the release in set_file_read_hook. Below, the hook is copied under the
  // lock and called after its release, so a hook may itself set another without a deadlock, and
  // the shared pointer keeps a replaced hook alive until its call ends.
  if (!read_hook_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const FileReadHook> hook;
  {
    const std::lock_guard lock(read_hook_mutex);
    hook = read_hook;
  }
  if (hook) (*hook)(fd);
}

}  // namespace

void set_file_read_hook(FileReadHook hook) {
  const std::lock_guard lock(read_hook_mutex);
  read_hook = hook ? std::make_shared<const FileReadHook>(std::move(hook)) : nullptr;
  read_hook_set.store(read_hook != nullptr, std::memory_order_release);
}

// A successful read returns fewer than count bytes only at the end of the file. pread leaves the
// file position alone, so reads at different offsets do not disturb one another.
std::optional<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t count) const {
  if (fd_ < 0) return std::nullopt;
  call_read_hook(fd_);
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t position = offset + done;
    // The first test catches a sum that wrapped past 64 bits, the second a position beyond the
    // signed 64-bit range.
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

namespace {

std::optional<OpenFileState> state_of(const struct stat& info) {
  if (info.st_size < 0) return std::nullopt;
  OpenFileState state;
  state.size = static_cast<std::uint64_t>(info.st_size);
  state.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  state.modified_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  state.device = static_cast<std::uint64_t>(info.st_dev);
  state.inode = static_cast<std::uint64_t>(info.st_ino);
  // The change time also moves with a chmod, which leaves the content alone, so it is recorded
  // here but left out of same_written_content.
  state.changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
  state.changed_nanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
  return state;
}

}  // namespace

std::optional<OpenFileState> ReadOnlyFile::state() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return std::nullopt;
  return state_of(info);
}

// Describes what stands at the path now, while ReadOnlyFile::state asks the open file: after a
// replacement by rename the two differ in inode.
std::optional<OpenFileState> file_state(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return state_of(info);
}

bool same_written_content(const OpenFileState& before, const OpenFileState& now) {
  return before.size == now.size && before.modified_seconds == now.modified_seconds &&
         before.modified_nanoseconds == now.modified_nanoseconds && before.device == now.device &&
         before.inode == now.inode;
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
    // With a limit of 100000 bytes the first round asks for 65536 and the second for 34464 + 1 =
    // 34465; getting that extra byte means the file is too large. left cannot wrap, as the round
    // before checked the text's size against the limit.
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

std::filesystem::path bounded_sibling(const std::filesystem::path& target, std::string_view prefix,
                                      std::string_view suffix) {
  std::string name = target.filename().string();
  const std::size_t fixed = prefix.size() + suffix.size();
  // Prefix and suffix stay whole because they make the name unique; the target's own name gives
  // way, down to nothing if need be.
  const std::size_t room = fixed < max_file_name_bytes ? max_file_name_bytes - fixed : 0;
  if (name.size() > room) {
    // name[keep] is the first byte to be cut. While it is a UTF-8 continuation byte the cut moves
    // back, so no character is split: for the bytes 61 C3 A9 and room 2, the cut moves from A9 to
    // C3 and leaves 61.
    std::size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  std::string whole(prefix);
  whole += name;
  whole += suffix;
  return target.parent_path() / whole;
}

int open_anonymous_file(const std::filesystem::path& folder, std::string* error) {
  const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
  if (!simulate_no_unnamed_files) {
    const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      if (error) *error = errno_text(errno);
      return -1;
    }
  }
  const std::filesystem::path name = unique_sibling(where / "spill", "anonymous");
  // The fallback gives the file a name just long enough to open it. After the unlink it lives as
  // long as the descriptor, which the caller must close, as with O_TMPFILE.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = errno_text(errno);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view label) {
  return bounded_sibling(target, {}, process_unique_suffix(label));
}

bool write_file_atomic(const std::filesystem::path& target, std::string_view bytes, std::string* error) {
  // A sibling lies in the target's folder, so the final rename can be atomic: readers see the old
  // content or the new, not a mixture. Early returns leave the removal to the destructor of work.
  auto work = WorkFile::create(unique_sibling(target, "tmp"), error);
  if (!work) return false;
  if (!work->write(bytes)) {
    if (error) *error = errno_text(errno);
    return false;
  }
  return work->publish(target, error);
}

}  // namespace veltrane::platform
