#pragma once
// The two places an export to a network destination works in: a private work
// directory on local temporary storage for the intermediates, and a staging
// file beside the destination that receives the final container and is then
// moved over the destination. Both are made new and registered, with their
// identities, in a protected record in the cleanup registry that stays open
// and locked while the workspace lives; a later sweep cleans up after a run
// that died before `cleanup`.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/pinned_folders.h"

namespace veltrane::media::workspace {

class ExportWorkspace {
 public:
  ExportWorkspace();
  // A moved-from workspace may only be assigned to or destroyed.
  ExportWorkspace(ExportWorkspace&& other) noexcept;
  // Cleans up the workspace this object held before taking over `other`'s.
  ExportWorkspace& operator=(ExportWorkspace&& other) noexcept;
  ExportWorkspace(const ExportWorkspace&) = delete;
  ExportWorkspace& operator=(const ExportWorkspace&) = delete;
  // Cleans up a workspace that was created (also in part) and not yet cleaned.
  ~ExportWorkspace();

  // Sets the workspace up: the work directory in `local_root` and the staging
  // file beside `destination`. Accepted once per object; on false `error`
  // holds the reason and whatever was made so far is left to `cleanup`.
  bool create(const std::filesystem::path& local_root, const std::filesystem::path& destination,
              const std::filesystem::path& source, std::string& error);

  // The same without the staging file: only the work directory in
  // `local_root`, for work whose output is published by other means.
  // `staging_file` then names a file that is never made.
  bool create_work_directory(const std::filesystem::path& local_root, const std::filesystem::path& destination,
                             const std::filesystem::path& source, std::string& error);

  const std::filesystem::path& local_directory() const;
  const std::filesystem::path& staging_file() const;
  // The identity the staging file was recorded with (all zero until it was
  // made): only that very file may be written in place as the delivery, since
  // clean-up and the sweep remove nothing else under its name.
  const platform::NodeIdentity& staging_file_identity() const;

  // The first call removes what the record proves to be the workspace's own
  // and retires the record; its "export-workspace-cleanup-v1" report. Later
  // calls return the same text and touch nothing.
  std::string cleanup();

  // Hands the workspace's nodes over to the user, as they are: retires the
  // record without removing anything, after which `cleanup` touches nothing.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Test seam: the moments of `create` at which a test may end its process as a
// crash would: right after the record took its name, and right after each
// node was made, before its identity is recorded (the staging file, where the
// file system has unnamed files, before it takes its name).
enum class WorkspaceStep { record_named, directory_made, staging_file_made };
void observe_workspace_steps(std::function<void(WorkspaceStep)> observer);

}  // namespace veltrane::media::workspace
