#pragma once
// The per-user cleanup registry of export workspaces and the sweep that
// removes the workspaces of runs that ended without cleaning up.
//
// The registry is "ExportWorkspaces/v1" inside the engine's data folder: one
// protected record per workspace, named by its token and ".job", and
// "sweep.cursor", the token the latest sweep reached.
//
// The sweep: inner registrations first, a record whose folder went with an
// enclosing work folder retired, one whose folder is away or on another device
// than recorded kept for a later sweep, a work folder kept while anything under
// an inner workspace's name is left in it; a record kept for a cause the sweep
// cannot remove, ownership not proven or such a leftover, is reported by the
// first cleanup that keeps it and marked, `TOKEN.job.retained`, so later sweeps
// examine it without a word until it goes.

#include <filesystem>
#include <string>

namespace veltrane::media::workspace {

// The registry folder, created level by level (0700) when `create` is set, or
// an empty path. `unavailable`, when given, tells a registry that cannot be
// used (true: a level is a link, not a folder, another user's, on a network
// file system, or cannot be opened) from one that does not exist yet (false).
std::filesystem::path registry_path(bool create, bool* unavailable = nullptr);

// One bounded sweep of the registry: at most 16 records and 5 seconds, going
// on from where the previous sweep stopped. Workspaces whose owner still runs
// are left alone; abandoned ones are removed when their record proves them
// ours. Always an "export-workspace-cleanup-v1" report; never throws for a
// file-system condition.
std::string cleanup_abandoned_exports();

}  // namespace veltrane::media::workspace
