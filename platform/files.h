#pragma once
// Linux forms of the file and volume calls the engine needs: identity of an
// open file, remote-volume test, and the one way to publish a file by
// writing a sibling, syncing it and renaming it over its target.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Identity of the object a name resolves to (links followed); empty when it cannot be stat'ed.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// True when the nearest existing folder of `path` lies on a network file system
// (NFS, SMB/CIFS, Ceph, 9P, AFS, FUSE).
bool is_on_network_file_system(const std::filesystem::path& path);

// The process arguments as the kernel holds them (already UTF-8 bytes); empty when unreadable.
std::vector<std::string> process_arguments();

// fsync of a folder, so that a rename inside it survives a crash.
bool sync_directory(const std::filesystem::path& directory);

// A work file reserved exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) beside the file it
// will replace. `publish` syncs it and renames it over the target, then syncs the
// folder; a work file that was never published is removed by its owner, and only
// that file: nothing else is ever deleted.
class WorkFile {
 public:
  // Reserves `path`; `error` receives the reason when this fails.
  static std::optional<WorkFile> create(const std::filesystem::path& path, std::string* error = nullptr);

  WorkFile(WorkFile&& other) noexcept;
  WorkFile& operator=(WorkFile&& other) noexcept;
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
  ~WorkFile();

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }

  // Writes all bytes; false on any error.
  bool write(std::string_view bytes);
  // fsync of the bytes written so far; false when the file system reports a failure.
  bool sync();
  // fsync, close, rename over `target`, fsync of the target's folder. A target that
  // exists and is not a regular file (after following links) is refused.
  bool publish(const std::filesystem::path& target, std::string* error = nullptr);
  // The forms for large media outputs, where syncing costs more than writing:
  // the bytes are fsynced first only when a file already stands at `target`
  // (a crash can then lose the new file, never the old one).
  // close, rename(2) over `target`, fsync of the folder.
  bool publish_replacing(const std::filesystem::path& target, std::string* error = nullptr);
  // close, renameat2(RENAME_NOREPLACE) to `target`, fsync of the folder; a name
  // taken meanwhile fails with `taken` set and leaves it untouched.
  bool publish_new(const std::filesystem::path& target, std::string* error = nullptr, bool* taken = nullptr);
  // Closes and removes the work file now.
  void discard();

 private:
  WorkFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Closes (fsynced first when `sync`) and renames to `target`, replacing or not.
  bool move_to(const std::filesystem::path& target, bool sync, bool replace, std::string* error, bool* taken);
  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = true;
};

// Moves the finished file `staged` onto `target` with one rename(2), so that
// `target` holds at every moment either its old or its new content. When
// something stands at `target`, `staged` is synced first (a crash must not
// leave an empty file where the user's was); a new name is not synced. The
// folder is synced after the move. A target that exists and is not a regular
// file (after following links) is refused; on any failure both names stay as
// they were.
bool replace_file(const std::filesystem::path& staged, const std::filesystem::path& target,
                  std::string* error = nullptr);

// Outcome of reserving a new file name.
enum class NewFile { created, exists, failed };

// Creates `path` as a new empty file (O_CREAT|O_EXCL|O_NOFOLLOW, `mode` before
// the umask) and closes it at once: the name is the caller's until it removes it.
NewFile reserve_new_file(const std::filesystem::path& path, unsigned mode);
// The bytes of a file this user owns, for state the program keeps for itself
// (caches): empty when the name is a link, not a regular file (never blocking
// on a FIFO or device), owned by someone else, larger than `max_bytes`, or
// unreadable.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// What identifies the content of an open file at one moment: a file that was
// rewritten, truncated or replaced under its name gives a different state.
struct OpenFileState {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const OpenFileState&, const OpenFileState&) = default;
};

// A regular file opened for reading. Its size, last-write time and bytes all come
// from the one descriptor, so they describe one file even while the name is being
// replaced. Opening never blocks on a FIFO or device: anything but a regular file
// is refused.
class ReadOnlyFile {
 public:
  // Empty when the name is missing, unreadable or not a regular file.
  static std::optional<ReadOnlyFile> open(const std::filesystem::path& path);
  // The same for state the program keeps for itself: also empty when the name is
  // a link or the file belongs to another user.
  static std::optional<ReadOnlyFile> open_own(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  std::uint64_t size() const { return size_; }
  // Last-write time in 100-nanosecond intervals since 1601-01-01 UTC.
  std::int64_t modification_time() const { return modification_time_; }

  // Reads up to `count` bytes at `offset` into `buffer`, retrying short reads until
  // `count` bytes or the end of the file. The number read (fewer only at the end of
  // the file), or empty on a read error.
  std::optional<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t count) const;

  // The file's current state, taken through the descriptor; empty when it cannot be read.
  std::optional<OpenFileState> state() const;

  // Tells the kernel that reads will jump around (no read-ahead).
  void advise_random_access() const;

  // The open descriptor, for layers that map the file.
  int descriptor() const { return fd_; }

 private:
  static std::optional<ReadOnlyFile> open_with(const std::filesystem::path& path, bool own_only);
  ReadOnlyFile(int fd, std::uint64_t size, std::int64_t modification_time)
      : fd_(fd), size_(size), modification_time_(modification_time) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t modification_time_ = 0;
};

// The whole content of a regular file, read through ReadOnlyFile, so a FIFO or a
// device never blocks or streams for ever. Empty when the file cannot be opened or
// read, or holds more than `max_bytes` (also when it grows past them while read):
// a stray large file must not exhaust memory.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes `bytes` to a unique sibling of `target` and publishes it over `target`.
bool write_file_atomic(const std::filesystem::path& target, std::string_view bytes, std::string* error = nullptr);

// A sibling name for `target` that no other process of this machine picks at the same
// moment: target + "." + label + "-" + pid + "-" + counter, the target's part
// shortened where the whole would pass 255 bytes.
std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view label);

}  // namespace veltrane::platform
