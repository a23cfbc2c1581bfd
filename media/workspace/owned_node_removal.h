#pragma once
// Internal to the export workspace: deleting only what a workspace can prove
// to be its own. Every node is opened relative to its pinned parent without
// following links, identified through that descriptor and compared with the
// record before its name is removed; a link, a second hard link, a foreign
// node or a mount inside makes the removal stop as unsafe.
//
// Device and inode taken through a pinned no-follow descriptor, together with
// the one-link rule, keep a foreign file from passing as ours even where the
// file system records no birth time (NFS).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/workspace/workspace_record.h"

namespace veltrane::media::workspace {

enum class RemovalOutcome : unsigned { removed = 0, absent = 1, busy = 2, unsafe = 3 };

enum class OwnerState : unsigned { gone = 0, alive = 1, undetermined = 2 };

// The tally of a cleanup.
struct Result {
  std::uint32_t cleaned = 0;   // workspaces removed and their records retired
  std::uint32_t live = 0;      // workspaces whose owner still runs
  std::uint32_t deferred = 0;  // workspaces or steps left for a later run
  std::uint32_t rejected = 0;  // records refused because ownership is not proven
  std::vector<std::string> errors;

  // The "export-workspace-cleanup-v1" report of the tally, one line without white space.
  std::string json() const;
};

inline constexpr std::uint32_t max_nodes_per_attempt = 4096;
// A node on its way out is moved to this prefix and a random token first.
inline constexpr std::string_view removal_name_prefix = ".veltrane-removing-";
inline constexpr auto removal_time_limit = std::chrono::seconds(2);

inline constexpr const char* unsafe_workspace_message =
    "Workspace identity, link, or path safety check failed; record retained";
inline constexpr const char* busy_workspace_message = "Workspace is unavailable or locked; cleanup will retry later";
inline constexpr const char* unretired_record_message = "Workspace removed but its record could not be retired";

// True when `file_index` or `creation_time` is 0.
bool identity_unrecorded(const Identity& identity);

// The identity of the open node when it is of the requested kind (a file must
// be a regular file with one link) and complete.
bool identity(const Handle& node, Identity& taken, bool directory);

// Pins every folder from "/" down to the parent of `path` into `guards` (the
// parent last); false for a path that is not lexically safe or a link or
// non-folder on the way.
bool guard_ancestors(const std::filesystem::path& path, std::vector<Handle>& guards);

// Removes `name` inside the pinned `parent`, a folder with everything in it.
// The node must match `expected` when one is given; nodes inside a folder need
// no identity but must be this user's plain files with one link or folders on
// the same device and mount. A node is removed only under a fresh name it was moved to
// and identified at; a node found there that is not the one identified goes
// back under `name` and the attempt ends as busy. Every node visited counts against `budget` (at most 4096 per attempt).
RemovalOutcome remove_node(const Handle& parent, const std::string& name, const std::optional<Identity>& expected,
                           bool directory, std::uint32_t& budget, std::chrono::steady_clock::time_point deadline);

// Removes the recorded node at `path`: up to four attempts within 2 seconds,
// each with fresh guards and a fresh budget. An unrecorded identity deletes
// nothing (`absent` when nothing is there, else `unsafe`) unless
// `made_unrecorded` tells that the node was made under this name after its
// record was written and before its identity could be: then a node of this
// user and of the right kind found there is identified now and removed. A
// folder on the way that no longer exists gives `absent` when it lay inside a
// work directory (gone with it), else `busy`: the folder may come back. The
// folder holding the node must lie on `folder_device` (when not given, on the
// recorded identity's device, when there is one): another device there, a
// drive unmounted from the folder or another mounted on it, gives `busy` too.
RemovalOutcome remove_owned(const std::filesystem::path& path, const Identity& recorded, bool directory,
                            bool made_unrecorded = false, std::optional<std::uint64_t> folder_device = std::nullopt);

// Whether the process that started at `creation_time` with id `process_id` still runs.
OwnerState owner_state(std::uint32_t process_id, std::uint64_t creation_time);

// Which of a record's nodes without a recorded identity were made under their
// names all the same (remove_owned's `made_unrecorded`). The record is written
// whole before either node is made, so for an abandoned record, whose owner
// died between making its work directory and recording it, the directory
// counts as made; the staging file never does (see the sweep).
struct UnrecordedNodes {
  bool directory = false;
  bool staging_file = false;
};

// Counts a record a cleanup keeps for a cause it cannot remove itself (its
// ownership not proven: `&Result::rejected`; a node under an inner
// workspace's name left in its work directory: `&Result::deferred`), with
// `message`, when no cleanup has kept it before, and marks it (its name and
// ".retained" beside it in the pinned `registry_folder`). Later cleanups still
// examine it, so it goes once the cause has gone, but while it stays they
// count and say nothing of it: what is kept and why has been said once, and
// the sweep does not report it again and again.
void count_kept_record(const Handle& registry_folder, const std::string& record_name, Result& result,
                       std::uint32_t Result::*counter, const char* message);

// Removes the record's staging file and work directory and, when neither was
// busy or unsafe, retires the record: its `record_name` inside the pinned
// `registry_folder` is unlinked once it is checked to still be `record_file`,
// and its mark (count_kept_record) with it. An unsafe node keeps the record
// as rejected, once. The caller closes `record_file` afterwards.
void cleanup_record(const Record& record, const Handle& record_file, const Handle& registry_folder,
                    const std::string& record_name, Result& result, UnrecordedNodes made = {});

}  // namespace veltrane::media::workspace
