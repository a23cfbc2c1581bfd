#pragma once
// Linux forms of the file and volume calls the engine needs: identity of an
// open file, remote-volume test, and the one way to publish a file by
// writing a work file, syncing it and moving it over its target.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The file a writer fills before it becomes visible. Where the file system
// allows, it is an unnamed file (O_TMPFILE) in the target's folder, which
// vanishes with its process however that ends, and is linked in only when
// published; elsewhere the name given to `create` is reserved exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW) and removed by its owner when never published.
// Nothing but the work file is ever deleted. Publishing over an existing file
// gives the new one the old one's permission bits, and its owner and group
// where this process may set them.
class WorkFile {
 public:
  // Opens a work file in the folder of `path`, the name reserved when the file
  // system has no unnamed files; `error` receives the reason when this fails.
  static std::optional<WorkFile> create(const std::filesystem::path& path, std::string* error = nullptr);

  WorkFile(WorkFile&& other) noexcept;
  WorkFile& operator=(WorkFile&& other) noexcept;
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
  ~WorkFile();

  // A name that opens the work file's content while it is open: the reserved
  // name, or /proc/self/fd/N for an unnamed file.
  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }
  // True when the work file has a name of its own (the fallback).
  bool is_named() const { return named_; }

  // Writes all bytes; false on any error.
  bool write(std::string_view bytes);
  // fsync of the bytes written so far; false when the file system reports a failure.
  bool sync();
  // fsync, close, move over `target`, fsync of the target's folder. A target that
  // exists and is not a regular file (after following links) is refused.
  bool publish(const std::filesystem::path& target, std::string* error = nullptr);
  // The forms for large media outputs, where syncing costs more than writing:
  // the bytes are fsynced first only when a file already stands at `target`
  // (a crash can then lose the new file, never the old one).
  // close, move over `target`, fsync of the folder.
  bool publish_replacing(const std::filesystem::path& target, std::string* error = nullptr);
  // Moves to `target` only when the name is free (link, or RENAME_NOREPLACE),
  // then fsyncs the folder; a name taken meanwhile fails with `taken` set and
  // leaves it untouched. Synced first when `sync`.
  bool publish_new(const std::filesystem::path& target, std::string* error = nullptr, bool* taken = nullptr,
                   bool sync = false);
  // For private files deleted after use: moves to the first free name that
  // `next_name` gives, asking for the next one after each name found taken (by
  // anything: file, folder, FIFO), at most `attempts` names; nothing is ever
  // replaced and nothing synced. The name used goes to `published`, the file's
  // identity to `identity` (so its owner removes only this file later). On
  // failure the work file is gone and every name stays as it was.
  bool publish_new_first_free(const std::function<std::filesystem::path()>& next_name, int attempts,
                              std::filesystem::path* published, FileIdentity* identity,
                              std::string* error = nullptr);
  // Closes and removes the work file now.
  void discard();

 private:
  WorkFile(std::filesystem::path path, int fd, bool named) : path_(std::move(path)), fd_(fd), named_(named) {}
  // Moves to `target` (fsynced first when `sync`), replacing it or not.
  bool move_to(const std::filesystem::path& target, bool sync, bool replace, std::string* error, bool* taken);
  std::filesystem::path path_;
  int fd_ = -1;
  bool named_ = false;
  bool owned_ = true;
};

// Gives up a caller's hold on a target name, an empty file it reserved there,
// right before a finished file takes the name; true when the name is free.
// A writer given one moves its file onto the freed name without replacing
// (publish_new): no rename over a file, which would make the file system
// flush the new file first, and a name taken meanwhile is left as it stands.
using ReleaseReservation = std::function<bool()>;

// Test seam: file system features to act as missing, as on file systems
// that refuse them, so the fallbacks can be exercised anywhere.
struct SimulatedFileSystemLimits {
  bool no_unnamed_files = false;  // O_TMPFILE refused: work files take their reserved name
  bool no_rename_noreplace = false;  // renameat2(RENAME_NOREPLACE) refused: link, then unlink
  bool no_front_insertion = false;  // fallocate(FALLOC_FL_INSERT_RANGE) refused: insert_file_front unsupported
};
void simulate_file_system_limits(const SimulatedFileSystemLimits& limits);

// Test seam: `observer` hears every name a writer's file takes (a work file
// moved to its name, a reserved name) right after it took it, so that a test
// can end its process at that point as a crash would. Empty: none.
void observe_named_files(std::function<void(const std::filesystem::path&)> observer);

// An anonymous read-write file in `folder` for data a run keeps beside its
// output and drops at its end (O_TMPFILE): nothing of it survives the process.
// Where the file system refuses unnamed files, a fresh name in the folder is
// created exclusively and unlinked at once. The descriptor (the caller
// closes it), or -1 with the reason in `error`.
int open_anonymous_file(const std::filesystem::path& folder, std::string* error = nullptr);

// Outcome of inserting bytes at a file's start.
struct FrontInsertion {
  enum class Outcome { inserted, unsupported, failed } outcome = Outcome::failed;
  std::uint64_t bytes = 0;  // inserted: at least the bytes asked, whole blocks of the file system
  std::string error;        // failed: the system's words
};

// Inserts at offset 0 of the open regular file `fd` at least `bytes` bytes
// (rounded up to the file system's block) that read as zeros, the content
// after them shifted by whole extents without being rewritten
// (fallocate(FALLOC_FL_INSERT_RANGE), ext4 and XFS). File systems that lack it
// (tmpfs, btrfs, overlay, NFS, ...) give `unsupported` with the file
// unchanged, for the caller to move the bytes itself.
FrontInsertion insert_file_front(int fd, std::uint64_t bytes);

// True when `target` is missing or, after following links, a regular file:
// the only destinations a writer may replace. Writers ask before they read
// their sources, so a folder, FIFO or device is refused before any work.
bool is_replaceable_destination(const std::filesystem::path& target);

// Moves the finished file `staged` onto `target` with one rename(2), so that
// `target` holds at every moment either its old or its new content. When
// something stands at `target`, `staged` is synced first (a crash must not
// leave an empty file where the user's was); a new name is not synced. The
// folder is synced after the move. A replaced file's permission bits, owner
// and group pass to `staged` as for WorkFile. A target that exists and is not
// a regular file (after following links) is refused; on any failure both names
// stay as they were.
bool replace_file(const std::filesystem::path& staged, const std::filesystem::path& target,
                  std::string* error = nullptr);

// Moves the file `from` onto `target` only while that name is free
// (renameat2(RENAME_NOREPLACE), or a link and the old name's removal where the
// file system lacks it), then syncs the folder. Never moving over a file, it
// never makes the file system flush the moved file's data first, as ext4 does
// for a rename over an existing name. A name taken meanwhile fails with
// `taken` set and both names as they were.
bool move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& target, bool* taken = nullptr,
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

// What identifies an open file at one moment: a file that was rewritten,
// truncated or replaced under its name gives a different state. The change
// time is in it because a writer can put the last-write time back (as a copy
// in place that keeps times does) but never the change time: a rewrite of the
// same size with its old time still differs.
struct OpenFileState {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  friend bool operator==(const OpenFileState&, const OpenFileState&) = default;
};

// The state of the file a name resolves to (links followed); empty when it
// cannot be stat'ed. Taken before an open and again after it, an equal state
// says the file opened is the one named, unchanged meanwhile.
std::optional<OpenFileState> file_state(const std::filesystem::path& path);

// The same file with the same size and last-write time, its change time left
// out: for a file this program wrote and then named (a link moves the change
// time), never for a source, whose bytes anyone may rewrite.
bool same_written_content(const OpenFileState& before, const OpenFileState& now);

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

// Test seam for changes made between two reads: while set, every read of a
// ReadOnlyFile first calls `hook` with its descriptor. An empty hook removes it.
using FileReadHook = std::function<void(int descriptor)>;
void set_file_read_hook(FileReadHook hook);

// The whole content of a regular file, read through ReadOnlyFile, so a FIFO or a
// device never blocks or streams for ever. Empty when the file cannot be opened or
// read, or holds more than `max_bytes` (also when it grows past them while read):
// a stray large file must not exhaust memory.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes `bytes` to a unique sibling of `target` and publishes it over `target`.
bool write_file_atomic(const std::filesystem::path& target, std::string_view bytes, std::string* error = nullptr);

// The longest name a folder entry may take, in bytes.
inline constexpr std::size_t max_file_name_bytes = 255;

// The sibling of `target` named prefix + target's name + suffix, the target's
// part shortened (never inside a UTF-8 sequence) where the whole would pass
// max_file_name_bytes. Every temporary name beside a user's file is made here,
// so a long output name never makes its temporaries unnamable.
std::filesystem::path bounded_sibling(const std::filesystem::path& target, std::string_view prefix,
                                      std::string_view suffix);

// A sibling name for `target` that no other process of this machine picks at the same
// moment: target + "." + label + "-" + pid + "-" + counter, through bounded_sibling.
std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view label);

}  // namespace veltrane::platform
