/*
 * Opens, identifies, creates, links, renames and removes nodes relative to folder descriptors that
 * are already open. pin_ancestors yields the parent as the last of `guards`, and the functions
 * ending in _at take it as `parent`, so they resolve a single name there instead of a whole path.
 * Kinds and identities are read from the open descriptor, which keeps meaning the same node when
 * names change. node_exists is the exception and works on a full path.
 */
#include "platform/pinned_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/filetime.h"

namespace veltrane::platform {

namespace {

bool is_plain_folder(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself. The call can
// succeed on a file system without birth times and leave the mask bit clear, so the mask is tested
// too; a time before 1970 also falls back to 1.
std::uint64_t birth_time(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_BTIME) == 0 || info.stx_btime.tv_sec < 0) {
    return 1;
  }
  return static_cast<std::uint64_t>(filetime_from_unix(info.stx_btime.tv_sec, info.stx_btime.tv_nsec));
}

// Needs a stat taken without following links, or a link would be reported as the kind of its
// target.
EntryKind entry_kind(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return EntryKind::link;
  if (S_ISDIR(info.st_mode)) return EntryKind::folder;
  if (S_ISREG(info.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

}  // namespace

bool pin_ancestors(const std::filesystem::path& path, std::vector<Descriptor>& guards) {
  if (!path.has_root_directory() || path.native().front() != '/') return false;
  Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return false;
  // The number is read before the descriptor is moved away; the next openat relies on `guards`
  // keeping it open.
  int at = current.get();
  guards.push_back(std::move(current));
  // For "/a/b/c" this opens "a" and then "b", so `guards` gains "/", "a" and "b", and "c" is left
  // to the caller. With "/a/b/" the folder "b" is pinned as well, because parent_path drops only
  // the empty last part.
  for (const auto& component : path.parent_path().relative_path()) {
    const std::string name = component.native();
    if (name.empty()) continue;
    if (name == "." || name == "..") return false;
    Descriptor next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || !is_plain_folder(next.get())) return false;
    at = next.get();
    guards.push_back(std::move(next));
  }
  return true;
}

std::optional<NodeIdentity> node_identity(int fd, bool folder) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  // Folders are exempt from the link count, since their subfolders raise it on many file systems.
  if (folder ? !S_ISDIR(info.st_mode) : (!S_ISREG(info.st_mode) || info.st_nlink != 1)) return std::nullopt;
  return NodeIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      birth_time(fd)};
}

NodeOpen open_node_at(int parent, const std::string& name, bool folder, Descriptor& node) {
  const int flags = folder ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_NOFOLLOW | O_CLOEXEC);
  node = Descriptor(::openat(parent, name.c_str(), flags));
  if (!node.valid()) {
    if (errno == ENOENT) return NodeOpen::absent;
    // With O_DIRECTORY a plain file at the name gives ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return NodeOpen::wrong_kind;
    return NodeOpen::failed;
  }
  struct stat info {};
  if (::fstat(node.get(), &info) != 0) return NodeOpen::failed;
  // O_PATH with O_NOFOLLOW opens a link successfully as the link itself, so in the file case links
  // are caught here and not by openat. The descriptor then stays in `node` although the result is
  // not `opened`.
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return NodeOpen::wrong_kind;
  return NodeOpen::opened;
}

// Compares device and inode of the name, links not followed, with those of the descriptor. A
// failed lookup, such as a name that is gone, counts as no match.
bool name_still_names(int parent, const std::string& name, int fd) {
  struct stat named {};
  struct stat open {};
  return ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

int remove_name_at(int parent, const std::string& name, bool folder) {
  return ::unlinkat(parent, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

Descriptor create_file_at(int parent, const std::string& name, mode_t mode) {
  return Descriptor(::openat(parent, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

Descriptor create_unnamed_file_at(int parent, mode_t mode) {
  // O_TMPFILE takes the folder in place of a file name, and leaving out O_EXCL is what allows the
  // file to be linked in later.
  return Descriptor(::openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
}

std::optional<NodeIdentity> unnamed_file_identity(int fd) {
  struct stat info {};
  // A link count of 0 shows that the file has no name yet. Once linked it has 1, and node_identity
  // then gives the same identity for it.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 0) return std::nullopt;
  return NodeIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      birth_time(fd)};
}

int link_unnamed_file_at(int fd, int parent, const std::string& name) {
  // Linked through its /proc name: AT_EMPTY_PATH would need a capability.
  const std::string source = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is itself a link, so without AT_SYMLINK_FOLLOW linkat would act on that entry
  // instead of the open file.
  return ::linkat(AT_FDCWD, source.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

Descriptor open_file_at(int parent, const std::string& name, bool create) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  return Descriptor(::openat(parent, name.c_str(), flags, 0600));
}

int make_folder_at(int parent, const std::string& name) {
  return ::mkdirat(parent, name.c_str(), 0700) == 0 ? 0 : errno;
}

bool owned_by_current_user(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid();
}

bool visit_folder(int folder, const std::function<bool(FolderEntry&&)>& take) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return false;
  }
  ::rewinddir(listing);  // the duplicate shares its position with the original
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    FolderEntry item{entry->d_name};
    struct stat info {};
    // An entry that cannot be looked at, for instance because it has just been removed, is still
    // passed on, with kind `failed` and device 0.
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      item.kind = entry_kind(info);
      item.device = static_cast<std::uint64_t>(info.st_dev);
    }
    // Stopping at the caller's wish leaves `failed` false, so it counts as success.
    if (!take(std::move(item))) break;
  }
  ::closedir(listing);
  return !failed;
}

std::optional<std::vector<FolderEntry>> list_folder(int folder, std::size_t limit) {
  std::vector<FolderEntry> entries;
  // The callback stores an entry before it compares the size, so a limit of 0 has to be answered
  // here or one entry would get in. With a limit of 2 the second entry ends the visit.
  if (limit == 0) return entries;
  const bool listed = visit_folder(folder, [&](FolderEntry&& entry) {
    entries.push_back(std::move(entry));
    return entries.size() < limit;
  });
  if (!listed) return std::nullopt;
  return entries;
}

std::optional<bool> node_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means that something above the name is not a folder, so nothing can exist there. Other
  // errors, such as a missing search right, leave the question open.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::nullopt;
}

std::optional<std::uint64_t> mount_id(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) == 0 &&
      (info.stx_mask & STATX_MNT_ID) != 0) {
    return info.stx_mnt_id;
  }
  std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(fdinfo, line)) {
    unsigned long long value = 0;
    // The blank in the format matches any run of white space, including the tab after the key;
    // other lines do not yield 1.
    if (std::sscanf(line.c_str(), "mnt_id: %llu", &value) == 1) return value;
  }
  return std::nullopt;
}

int move_name_at(int parent, const std::string& from, const std::string& to) {
  return ::renameat2(parent, from.c_str(), parent, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace veltrane::platform
