#include "media/workspace/cleanup_registry.h"

#include <cerrno>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "media/workspace/owned_node_removal.h"
#include "platform/pinned_folders.h"
#include "platform/user_folders.h"

namespace veltrane::media::workspace {

namespace {

// Checks one level of the registry through its pinned parent, making it first
// when asked: a real folder of this user on local storage. False when it is
// missing (`missing` set) or unusable.
bool check_level(const std::filesystem::path& level, bool create, bool& missing) {
  std::vector<Handle> guards;
  if (!guard_ancestors(level, guards)) return false;
  const std::string name = level.filename().native();
  if (create) {
    const int error = platform::make_folder_at(guards.back().get(), name);
    if (error != 0 && error != EEXIST) return false;
  }
  Handle folder;
  switch (platform::open_node_at(guards.back().get(), name, true, folder)) {
    case platform::NodeOpen::opened:
      break;
    case platform::NodeOpen::absent:
      missing = !create;
      return false;
    case platform::NodeOpen::wrong_kind:
    case platform::NodeOpen::failed:
      return false;
  }
  Identity seen;
  // Another account's folder, root's included, may hold records that are not
  // ours to act on; a network folder cannot promise the locks the sweep relies on.
  return identity(folder, seen, true) && platform::owned_by_current_user(folder.get()) &&
         !core::is_network_destination(level / "probe");
}

}  // namespace

std::filesystem::path registry_path(bool create, bool* unavailable) {
  bool dummy = false;
  bool& flag = unavailable != nullptr ? *unavailable : dummy;
  flag = true;
  const auto data = platform::data_folder();
  if (!data) return {};
  std::filesystem::path folder = absolute_path(*data);
  bool missing = false;
  // The data folder is held to the same rules as the two levels below it.
  if (folder.empty() || !check_level(folder, false, missing)) return {};
  for (const char* name : {"ExportWorkspaces", "v1"}) {
    folder /= name;
    if (!check_level(folder, create, missing)) {
      if (missing) flag = false;
      return {};
    }
  }
  flag = false;
  return folder;
}

std::string Result::json() const {
  std::string text = "{\"schema\":\"export-workspace-cleanup-v1\",\"status\":\"";
  text += deferred == 0 && rejected == 0 ? "PASSED" : "DEFERRED";
  text += "\",\"cleaned\":" + std::to_string(cleaned);
  text += ",\"live\":" + std::to_string(live);
  text += ",\"deferred\":" + std::to_string(deferred);
  text += ",\"rejected\":" + std::to_string(rejected);
  text += ",\"errors\":[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i != 0) text += ',';
    text += core::json_quote(errors[i]);
  }
  text += "]}";
  return text;
}

}  // namespace veltrane::media::workspace
