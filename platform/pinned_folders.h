#pragma once
// Work on a folder tree through descriptors instead of names: the ancestors of
// a path are opened one by one from "/" without following links, and every
// later step is relative to the pinned parent, so a link or a folder renamed
// in between can never redirect it elsewhere.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace veltrane::platform {

// What tells one file-system node from every other: device, inode and birth
// time. The birth time is in 100-ns units since 1601, or 1 when the file
// system keeps none (identity then rests on device and inode alone). Never the
// change or write time: writing to a file changes both.
struct NodeIdentity {
  std::uint64_t volume_serial_number = 0;  // st_dev
  std::uint64_t file_index = 0;            // st_ino
  std::uint64_t creation_time = 0;
  friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

// Opens "/" and every folder below it down to the parent of `path`, each
// relative to the one above with O_PATH|O_DIRECTORY|O_NOFOLLOW, and appends
// the descriptors (the parent last). A link or a non-folder at any level
// fails; mount points on the way are fine. Descriptors opened before a failure
// stay in `guards`. `path` must be absolute without "." or "..".
bool pin_ancestors(const std::filesystem::path& path, std::vector<Descriptor>& guards);

// The identity of the open node, when it is of the wanted kind: a folder, or a
// regular file with exactly one link (a second name could be someone else's).
std::optional<NodeIdentity> node_identity(int fd, bool folder);

enum class NodeOpen { opened, absent, wrong_kind, failed };

// Opens `name` inside the pinned folder without following a link: a file with
// O_PATH (a FIFO planted at the name cannot block the open), a folder readable
// for listing. A link or a node of the other kind gives `wrong_kind`.
NodeOpen open_node_at(int parent, const std::string& name, bool folder, Descriptor& node);

// True while `name` inside the pinned folder is still the open node `fd`.
bool name_still_names(int parent, const std::string& name, int fd);

// unlinkat of `name` (AT_REMOVEDIR for a folder); 0 or the errno value.
int remove_name_at(int parent, const std::string& name, bool folder);

enum class EntryKind { file, folder, link, other, failed };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::failed;
  std::uint64_t device = 0;
};

// Creates the file `name` inside the pinned folder, new (O_CREAT|O_EXCL, never
// through a link), open for reading and writing; `mode` before the umask.
// Invalid when the name exists or creation fails.
Descriptor create_file_at(int parent, const std::string& name, mode_t mode);

// An unnamed regular file (O_TMPFILE) inside the pinned folder, open for
// reading and writing, `mode` before the umask: it is filled and locked
// before `link_unnamed_file_at` names it, so nobody ever finds it part-written.
// Invalid where the file system has no unnamed files.
Descriptor create_unnamed_file_at(int parent, mode_t mode = 0600);

// The identity of an unnamed file not yet linked (no name at all), so that it
// can be recorded before the file takes its name.
std::optional<NodeIdentity> unnamed_file_identity(int fd);

// Gives the unnamed file `fd` the name `name` inside the pinned folder, never
// in place of an existing node; 0 or the errno value (EEXIST when taken).
int link_unnamed_file_at(int fd, int parent, const std::string& name);

// Opens the file `name` inside the pinned folder for reading and writing
// without following a link, creating it with mode 0600 when `create` is set
// and it is missing. The kind is not checked: callers identify it.
Descriptor open_file_at(int parent, const std::string& name, bool create);

// mkdirat with mode 0700 (before the umask); 0 or the errno value.
int make_folder_at(int parent, const std::string& name);

// True when the open node belongs to the user this process runs as.
bool owned_by_current_user(int fd);

// Calls `take` with each entry of the open folder ("." and ".." left out, each
// looked at without following links) until it returns false. False when the
// listing fails at its start or midway; the entries before the failure have
// been taken.
bool visit_folder(int folder, const std::function<bool(FolderEntry&&)>& take);

// Up to `limit` entries of the open folder ("." and ".." left out), each looked
// at without following links; empty when listing fails at its start or midway.
std::optional<std::vector<FolderEntry>> list_folder(int folder, std::size_t limit);

// Whether a node exists at `path` (a link counts as one); empty when that cannot be told.
std::optional<bool> node_exists(const std::filesystem::path& path);

// The id of the mount the open node lies on: statx STATX_MNT_ID, else the
// "mnt_id" line of /proc/self/fdinfo; empty when neither tells. A bind mount
// of a folder of the same file system keeps st_dev, only this id differs.
std::optional<std::uint64_t> mount_id(int fd);

// renameat2 of `from` to `to` inside the pinned folder with RENAME_NOREPLACE:
// never takes the place of an existing node. 0 or the errno value.
int move_name_at(int parent, const std::string& from, const std::string& to);

}  // namespace veltrane::platform
