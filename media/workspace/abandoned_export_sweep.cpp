#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/workspace/cleanup_registry.h"
#include "media/workspace/owned_node_removal.h"
#include "platform/descriptor.h"
#include "platform/pinned_folders.h"

namespace veltrane::media::workspace {

namespace {

constexpr auto sweep_time_limit = std::chrono::seconds(5);
constexpr std::size_t max_records_per_sweep = 16;
constexpr std::string_view cursor_name = "sweep.cursor";
constexpr std::string_view record_extension = ".job";

constexpr const char* unavailable_registry_message = "Export cleanup registry is unavailable";
constexpr const char* unlisted_registry_message = "Export cleanup registry could not be enumerated";
constexpr const char* stuck_cursor_message = "Cannot advance export cleanup cursor";
constexpr const char* invalid_record_message = "Invalid export ownership record retained without deleting files";

using Clock = std::chrono::steady_clock;

// A record's name: a lower-case token and ".job"; anything else in the
// registry is not ours to examine.
bool is_record_name(std::string_view name) {
  return name.size() == 32 + record_extension.size() && name.ends_with(record_extension) &&
         token_safe(name.substr(0, 32));
}

// The token the previous sweep reached: exactly 32 valid characters, else none.
std::optional<std::string> read_cursor(const Handle& cursor) {
  auto text = platform::read_file_content(cursor.get(), 32);
  if (!text || !token_safe(*text)) return std::nullopt;
  return text;
}

// The cursor file, created when missing, locked for the whole sweep so that
// one sweep works at a time; invalid when it is held by another sweep, a link,
// not a plain file or a file with a second name.
Handle open_cursor(const Handle& registry_folder) {
  Handle cursor = platform::open_file_at(registry_folder.get(), std::string(cursor_name), true);
  Identity seen;
  if (!cursor.valid() || !platform::lock_whole_file(cursor.get(), false) || !identity(cursor, seen, false)) {
    return {};
  }
  return cursor;
}

// Starts after the record the cursor names and wraps around, so that over
// several sweeps every record gets its turn.
void start_after_cursor(std::vector<std::string>& names, const std::optional<std::string>& cursor) {
  std::sort(names.begin(), names.end());
  if (!cursor) return;
  const std::string reached = *cursor + std::string(record_extension);
  const auto next = std::upper_bound(names.begin(), names.end(), reached);
  if (next != names.end()) std::rotate(names.begin(), next, names.end());
}

// A record someone still holds locked is only read: the holder is its live
// owner, or someone whose claim cannot be judged now.
void judge_held_record(const Handle& file, const std::string& token, Result& tally) {
  Identity seen;
  Record record;
  if (identity(file, seen, false) && load_record(file, record) && record.token == token &&
      owner_state(record.owner_process_id, record.owner_creation_time) == OwnerState::alive) {
    ++tally.live;
  } else {
    ++tally.deferred;
  }
}

// Workspaces registered inside another's work directory (a range export's
// pieces inside a network export's local folder) are this deep at most.
constexpr int max_nesting = 4;

struct Sweep {
  std::filesystem::path registry;
  std::set<std::string> examined;  // record names this sweep has examined
  Result tally;
};

void examine_record(Sweep& sweep, const std::string& name, int depth);

// The token in a name a workspace gives one of its nodes: its work directory
// ("veltrane-export-" and the token) or its staging file (".veltrane-delivery-",
// the token and the destination's extension).
std::optional<std::string> workspace_token(std::string_view name) {
  for (const std::string_view prefix : {local_directory_prefix, staging_file_prefix}) {
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 32) continue;
    const std::string_view token = name.substr(prefix.size(), 32);
    const std::string_view rest = name.substr(prefix.size() + 32);
    const bool whole = rest.empty() || (prefix == staging_file_prefix && rest.front() == '.');
    if (whole && token_safe(token)) return std::string(token);
  }
  return std::nullopt;
}

// Examines first the records of the workspaces registered inside `record`'s
// work directory, so that each inner workspace is removed by its own record.
// False while anything under an inner workspace's name is left there: its
// record stays (its owner may still run, or a node under its name is not
// provably its own, as a user's file at its staging name), or nothing
// registers it any more (released to the user, or never a workspace's); the
// outer workspace then stays too, for the run's removal of its whole folder
// would take that with it.
bool examine_nested(Sweep& sweep, const Record& record, int depth) {
  std::vector<Handle> guards;
  Handle listing;
  if (!guard_ancestors(record.local_directory / "entry", guards) ||
      platform::open_node_at(guards.back().get(), ".", true, listing) != platform::NodeOpen::opened) {
    return true;  // no work directory to look into: the removal judges it
  }
  std::vector<std::pair<std::string, std::string>> inner;  // entry name, record name
  platform::visit_folder(listing.get(), [&](platform::FolderEntry&& entry) {
    if (const std::optional<std::string> token = workspace_token(entry.name))
      inner.emplace_back(std::move(entry.name), *token + std::string(record_extension));
    return true;
  });
  bool retired = true;
  for (const auto& [entry, name] : inner) {
    const std::filesystem::path inner_record = sweep.registry / name;
    if (platform::node_exists(inner_record) == std::optional<bool>(true) && depth < max_nesting &&
        !sweep.examined.contains(name)) {
      examine_record(sweep, name, depth + 1);
    }
    retired = retired && platform::node_exists(inner_record) == std::optional<bool>(false) &&
              platform::node_exists(record.local_directory / entry) == std::optional<bool>(false);
  }
  return retired;
}

// Examines one record; its lock, taken here, keeps any other sweep or a
// restarted owner away until the record file is closed.
void examine_record(Sweep& sweep, const std::string& name, int depth) {
  sweep.examined.insert(name);
  Result& tally = sweep.tally;
  const std::filesystem::path& registry = sweep.registry;
  std::vector<Handle> guards;
  if (!guard_ancestors(registry / name, guards)) {
    ++tally.deferred;
    return;
  }
  const Handle& folder = guards.back();
  const Handle file = platform::open_file_at(folder.get(), name, false);
  if (!file.valid()) {
    ++tally.deferred;
    return;
  }
  const std::string token = name.substr(0, 32);
  if (!platform::lock_whole_file(file.get(), false)) {
    judge_held_record(file, token, tally);
    return;
  }
  // Retired or replaced between the open and the lock: what was locked is not
  // what the name leads to now.
  if (!platform::name_still_names(folder.get(), name, file.get())) {
    ++tally.deferred;
    return;
  }
  Identity seen;
  Record record;
  if (!identity(file, seen, false) || !load_record(file, record) || record.token != token) {
    count_kept_record(folder, name, tally, &Result::rejected, invalid_record_message);
    return;
  }
  switch (owner_state(record.owner_process_id, record.owner_creation_time)) {
    case OwnerState::alive:
      ++tally.live;
      break;
    case OwnerState::undetermined:
      ++tally.deferred;
      break;
    case OwnerState::gone:
      if (!examine_nested(sweep, record, depth)) {
        count_kept_record(folder, name, tally, &Result::deferred, busy_workspace_message);
        break;
      }
      // The record was complete before either node was made: a work
      // directory found under its name without an identity is one its owner
      // made and died before recording (nobody knew the fresh token before
      // the folder took it). The staging file is recorded before it takes its
      // name, and that name is seen beside the output: a file found there
      // without an identity is never the run's.
      cleanup_record(record, file, folder, name, tally, UnrecordedNodes{true, false});
      break;
  }
}

}  // namespace

std::string cleanup_abandoned_exports() {
  Sweep sweep;
  Result& tally = sweep.tally;
  bool unavailable = true;
  const std::filesystem::path registry = registry_path(false, &unavailable);
  if (registry.empty()) {
    if (unavailable) {
      ++tally.deferred;
      tally.errors.emplace_back(unavailable_registry_message);
    }
    return tally.json();
  }
  const auto deadline = Clock::now() + sweep_time_limit;

  std::vector<Handle> guards;
  Handle cursor;
  if (guard_ancestors(registry / cursor_name, guards)) cursor = open_cursor(guards.back());
  if (!cursor.valid()) {
    ++tally.deferred;
    return tally.json();
  }
  const std::optional<std::string> reached = read_cursor(cursor);

  std::vector<std::string> names;
  Handle listing;
  bool listed = platform::open_node_at(guards.back().get(), ".", true, listing) == platform::NodeOpen::opened;
  if (listed) {
    listed = platform::visit_folder(listing.get(), [&](platform::FolderEntry&& entry) {
      if (Clock::now() >= deadline) {
        ++tally.deferred;
        return false;
      }
      if (is_record_name(entry.name)) names.push_back(std::move(entry.name));
      return true;
    });
  }
  if (!listed) {
    ++tally.deferred;
    tally.errors.emplace_back(unlisted_registry_message);
  }
  start_after_cursor(names, reached);

  sweep.registry = registry;
  std::size_t processed = 0;
  for (const std::string& name : names) {
    // Retired already as the inner workspace of another.
    if (sweep.examined.contains(name)) continue;
    if (processed == max_records_per_sweep) {
      ++tally.deferred;
      break;
    }
    if (Clock::now() >= deadline) {
      ++tally.deferred;
      break;
    }
    // Written before the record is examined, so that a sweep cut short still
    // lets the next one go on after this record.
    const std::string token = name.substr(0, 32);
    if (!platform::replace_file_content(cursor.get(), token)) {
      ++tally.deferred;
      tally.errors.emplace_back(stuck_cursor_message);
      break;
    }
    examine_record(sweep, name, 0);
    ++processed;
  }
  return tally.json();
}

}  // namespace veltrane::media::workspace
