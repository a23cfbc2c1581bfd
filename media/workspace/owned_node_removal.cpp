#include "media/workspace/owned_node_removal.h"

#include <array>
#include <cerrno>
#include <thread>

#include "platform/process_status.h"

namespace veltrane::media::workspace {

namespace {

// The mark beside a record that a cleanup kept and reported.
std::string kept_mark(const std::string& record_name) { return record_name + ".retained"; }

using enum RemovalOutcome;

// A listing never needs more entries than the budget can still visit; one
// more makes the attempt end as busy instead of stopping short silently.
std::size_t entries_within_budget(std::uint32_t budget) {
  return budget > max_nodes_per_attempt ? 1 : static_cast<std::size_t>(max_nodes_per_attempt - budget) + 1;
}

RemovalOutcome remove_children(const Handle& folder, std::uint64_t device, std::uint32_t& budget,
                               std::chrono::steady_clock::time_point deadline) {
  const auto entries = platform::list_folder(folder.get(), entries_within_budget(budget));
  if (!entries) return busy;
  for (const auto& entry : *entries) {
    switch (entry.kind) {
      case platform::EntryKind::failed:
        return busy;
      case platform::EntryKind::link:
      case platform::EntryKind::other:
        return unsafe;
      case platform::EntryKind::folder:
        // A mount inside the work directory belongs to someone else.
        if (entry.device != device) return unsafe;
        break;
      case platform::EntryKind::file:
        break;
    }
    const RemovalOutcome outcome = remove_node(folder, entry.name, std::nullopt,
                                               entry.kind == platform::EntryKind::folder, budget, deadline);
    if (outcome == busy || outcome == unsafe) return outcome;
  }
  return removed;
}

// Linux removes by name only, and the name may lead to another node by the
// time it is removed. The node is first moved to a fresh random name in the
// same folder and identified there: a node swapped in under `name` before the
// move is moved back, never removed.
RemovalOutcome remove_identified(const Handle& parent, const std::string& name, const Identity& seen,
                                 bool directory) {
  std::string token;
  if (!random_token(token)) return busy;
  const std::string moved = std::string(removal_name_prefix) + token;
  if (platform::move_name_at(parent.get(), name, moved) != 0) return busy;
  Handle node;
  Identity found;
  const bool ours = platform::open_node_at(parent.get(), moved, directory, node) == platform::NodeOpen::opened &&
                    identity(node, found, directory) && found == seen;
  if (ours && platform::remove_name_at(parent.get(), moved, directory) == 0) return removed;
  // Back under its own name, so that a later attempt finds it where the
  // record says.
  platform::move_name_at(parent.get(), moved, name);
  return busy;
}

// Opens `name` below `parent` without following a link; what stands in the
// way of a removal when it does not open as the kind expected.
std::optional<RemovalOutcome> open_for_removal(const Handle& parent, const std::string& name, bool directory,
                                               Handle& node) {
  switch (platform::open_node_at(parent.get(), name, directory, node)) {
    case platform::NodeOpen::opened:
      return std::nullopt;
    case platform::NodeOpen::absent:
      return absent;
    case platform::NodeOpen::wrong_kind:
      return unsafe;
    case platform::NodeOpen::failed:
      return busy;
  }
  return busy;
}

// The identity of a node made under a name drawn from a fresh token after its
// record was written, when it is this user's and of the expected kind:
// `removed` stands for found here. Nobody else can have known the name before
// it was taken.
RemovalOutcome identify_made_node(const Handle& parent, const std::string& name, bool directory, Identity& taken) {
  Handle node;
  if (const std::optional<RemovalOutcome> refused = open_for_removal(parent, name, directory, node)) {
    return *refused;
  }
  return platform::owned_by_current_user(node.get()) && identity(node, taken, directory) ? removed : unsafe;
}

// A node whose folder is missing. Inside a work directory that is gone, it
// went with it (an enclosing workspace removed first): `absent`. Anywhere
// else the folder may come back, a drive mounted again or a folder renamed
// back, with the node in it: `busy`, so that the record stays for a later
// sweep.
RemovalOutcome in_missing_folder(const std::filesystem::path& path) {
  std::filesystem::path missing = path.parent_path();
  for (;;) {
    const std::filesystem::path above = missing.parent_path();
    if (above == missing) return busy;
    const auto exists = platform::node_exists(above);
    if (!exists) return busy;
    if (*exists) break;
    missing = above;
  }
  const std::string name = missing.filename().native();
  return name.starts_with(local_directory_prefix) && token_safe(std::string_view(name).substr(local_directory_prefix.size()))
             ? absent
             : busy;
}

}  // namespace

bool identity_unrecorded(const Identity& identity) { return identity.file_index == 0 || identity.creation_time == 0; }

bool identity(const Handle& node, Identity& taken, bool directory) {
  const auto seen = platform::node_identity(node.get(), directory);
  if (!seen || identity_unrecorded(*seen)) return false;
  taken = *seen;
  return true;
}

bool guard_ancestors(const std::filesystem::path& path, std::vector<Handle>& guards) {
  return lexical_safe(path) && platform::pin_ancestors(path, guards);
}

RemovalOutcome remove_node(const Handle& parent, const std::string& name, const std::optional<Identity>& expected,
                           bool directory, std::uint32_t& budget, std::chrono::steady_clock::time_point deadline) {
  ++budget;
  if (budget > max_nodes_per_attempt || std::chrono::steady_clock::now() >= deadline) return busy;
  Handle node;
  if (const std::optional<RemovalOutcome> refused = open_for_removal(parent, name, directory, node)) {
    return *refused;
  }
  Identity seen;
  // Another user's node, also one inside the work directory, is never ours.
  if (!platform::owned_by_current_user(node.get()) || !identity(node, seen, directory) ||
      (expected && *expected != seen)) {
    return unsafe;
  }
  if (directory) {
    // A folder mounted here, also a bind mount of the same file system, holds
    // someone else's files: never entered.
    const auto inner = platform::mount_id(node.get());
    const auto outer = platform::mount_id(parent.get());
    if (!inner || !outer) return busy;
    if (*inner != *outer) return unsafe;
    const RemovalOutcome children = remove_children(node, seen.volume_serial_number, budget, deadline);
    if (children != removed) return children;
  }
  return remove_identified(parent, name, seen, directory);
}

RemovalOutcome remove_owned(const std::filesystem::path& path, const Identity& recorded, bool directory,
                            bool made_unrecorded, std::optional<std::uint64_t> folder_device) {
  if (identity_unrecorded(recorded) && !made_unrecorded) {
    const auto exists = platform::node_exists(path);
    return exists && !*exists ? absent : unsafe;
  }
  const std::string name = path.filename().native();
  if (name.empty()) return unsafe;
  if (!folder_device && !identity_unrecorded(recorded)) folder_device = recorded.volume_serial_number;
  const auto deadline = std::chrono::steady_clock::now() + removal_time_limit;
  static constexpr std::array<std::chrono::milliseconds, 4> delays{
      std::chrono::milliseconds(0), std::chrono::milliseconds(25), std::chrono::milliseconds(75),
      std::chrono::milliseconds(150)};
  for (const auto delay : delays) {
    if (delay.count() != 0) std::this_thread::sleep_for(delay);
    std::vector<Handle> guards;
    if (!guard_ancestors(path, guards)) {
      const auto parent_exists = platform::node_exists(path.parent_path());
      return parent_exists && !*parent_exists ? in_missing_folder(path) : busy;
    }
    // The folder's own device now, not the one of the folder it stands for.
    const auto folder = platform::node_identity(guards.back().get(), true);
    if (!folder || (folder_device && folder->volume_serial_number != *folder_device)) return busy;
    Identity expected = recorded;
    if (identity_unrecorded(expected)) {
      const RemovalOutcome found = identify_made_node(guards.back(), name, directory, expected);
      if (found != removed) return found;
    }
    std::uint32_t budget = 0;
    const RemovalOutcome outcome = remove_node(guards.back(), name, expected, directory, budget, deadline);
    if (outcome != busy) return outcome;
  }
  return busy;
}

OwnerState owner_state(std::uint32_t process_id, std::uint64_t creation_time) {
  platform::ProcessStatus status;
  switch (platform::read_process_status(process_id, status)) {
    case platform::ProcessLookup::no_such_process:
      return OwnerState::gone;
    case platform::ProcessLookup::unreadable:
      return OwnerState::undetermined;
    case platform::ProcessLookup::found:
      break;
  }
  // A zombie or dead process has ended; only its parent has not reaped it yet.
  if (status.start_time != creation_time || status.state == 'Z' || status.state == 'X') return OwnerState::gone;
  return OwnerState::alive;
}

void count_kept_record(const Handle& registry_folder, const std::string& record_name, Result& result,
                       std::uint32_t Result::*counter, const char* message) {
  const Handle mark = platform::create_file_at(registry_folder.get(), kept_mark(record_name), 0600);
  // Marked by an earlier cleanup: said then. A mark that cannot be made
  // leaves the record to be reported again.
  if (!mark.valid() && errno == EEXIST) return;
  ++(result.*counter);
  result.errors.emplace_back(message);
}

void cleanup_record(const Record& record, const Handle& record_file, const Handle& registry_folder,
                    const std::string& record_name, Result& result, UnrecordedNodes made) {
  const auto& devices = record.folder_devices;
  const RemovalOutcome staging =
      remove_owned(record.staging_file, record.staging_file_identity, false, made.staging_file,
                   devices ? std::optional(devices->staging_folder) : std::nullopt);
  const RemovalOutcome directory =
      remove_owned(record.local_directory, record.local_directory_identity, true, made.directory,
                   devices ? std::optional(devices->local_root) : std::nullopt);
  if (staging == unsafe || directory == unsafe) {
    count_kept_record(registry_folder, record_name, result, &Result::rejected, unsafe_workspace_message);
    return;
  }
  if (staging == busy || directory == busy) {
    ++result.deferred;
    result.errors.emplace_back(busy_workspace_message);
    return;
  }
  if (platform::name_still_names(registry_folder.get(), record_name, record_file.get()) &&
      platform::remove_name_at(registry_folder.get(), record_name, false) == 0) {
    platform::remove_name_at(registry_folder.get(), kept_mark(record_name), false);
    ++result.cleaned;
  } else {
    ++result.deferred;
    result.errors.emplace_back(unretired_record_message);
  }
}

}  // namespace veltrane::media::workspace
