#pragma once
// An edit export whose destination lies on a network volume: the work happens
// in a local workspace, the final container is written straight into a
// staging file beside the destination, and one replace moves it over the
// destination. Without usable local storage the export runs beside the
// destination and says so. Internal to the edit export.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "media/export/edit_export_run.h"

namespace veltrane::media::exporting {

// What decides where a network export works.
struct LocalStorageFacts {
  std::optional<std::filesystem::path> temporary_folder;  // none: the system gave none
  bool temporary_folder_on_network = false;
  std::optional<std::uint64_t> source_size;  // none: unreadable
  std::optional<std::uint64_t> available;    // bytes the user may fill there; none: unknown
};

enum class LocalStorageRoute {
  workspace,            // local intermediates, staging beside the destination
  destination_fallback, // intermediates beside the destination, reported
  beside_destination,   // as an ordinary export, nothing reported
};

struct LocalStorageChoice {
  LocalStorageRoute route = LocalStorageRoute::workspace;
  const char* reason = "";  // the fallback's detail
};

// A workspace needs local temporary storage with six times the source plus
// 512 MiB free; a source too large for that sum to be counted never fits.
LocalStorageChoice choose_local_storage(const LocalStorageFacts& facts);

// The folder a destination's file goes in: the parent of its absolute,
// lexically normal form, so that a bare file name has the working folder.
std::filesystem::path destination_folder(const std::filesystem::path& output);

// The refusals of a network destination before anything is made: the source
// itself, a missing folder, something other than a readable regular file at
// the destination. None: the destination may be exported to.
std::optional<const char*> network_destination_refusal(const std::string& input, const std::string& output);

// True when the export goes through a workspace: there is work to do, the
// output is a container, and the destination is on a network volume.
bool uses_export_workspace(const EditExportCall& request);

// The export of a network destination; the report gains "workspace_report",
// "network_delivery_report" and "cleanup_report" where they apply.
core::StepOutcome export_through_workspace(const EditExportCall& request);

}  // namespace veltrane::media::exporting
