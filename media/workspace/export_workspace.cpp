#include "media/workspace/export_workspace.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/paths.h"
#include "media/workspace/cleanup_registry.h"
#include "media/workspace/owned_node_removal.h"
#include "platform/descriptor.h"
#include "platform/pinned_folders.h"
#include "platform/process.h"
#include "platform/process_status.h"

namespace veltrane::media::workspace {

namespace {

constexpr const char* already_initialized_message = "Export workspace already initialized";
constexpr const char* unsafe_storage_message = "Cannot establish safe export workspace storage";
constexpr const char* unprotected_registry_message = "Cannot protect export cleanup registry";
constexpr const char* unregistered_message = "Cannot register export cleanup ownership";
constexpr const char* no_local_directory_message = "Cannot create owned local export workspace";
constexpr const char* unrecorded_directory_message = "Cannot persist local workspace identity";
constexpr const char* no_staging_file_message = "Cannot create and register network staging file";

// A record holds its paths as UTF-8 text; a path that is not cannot be recorded.
bool recordable(const std::filesystem::path& path) {
  try {
    utf8(path);
    return true;
  } catch (const std::range_error&) {
    return false;
  }
}

std::string name_of(const std::filesystem::path& path) { return path.filename().native(); }

std::function<void(WorkspaceStep)>& step_observer_slot() {
  static std::function<void(WorkspaceStep)> observer;
  return observer;
}

void step_observer(WorkspaceStep step) {
  if (step_observer_slot()) step_observer_slot()(step);
}

}  // namespace

struct ExportWorkspace::Impl {
  std::filesystem::path local_directory;
  std::filesystem::path staging_file;
  bool create_attempted = false;
  bool cleanup_done = false;
  std::string cleanup_report;
  Record record;
  Handle record_file;
  bool record_named = false;  // the record file has its name in the registry
  // The nodes this object made; one made but not yet recorded is still
  // provably ours (see cleanup_record).
  bool directory_made = false;
  bool staging_file_made = false;
  std::vector<Handle> registry_guards;

  bool create(const std::filesystem::path& local_root, const std::filesystem::path& destination,
              const std::filesystem::path& source, bool with_staging_file, std::string& error);
  // The steps after the record is registered: the work directory, then the
  // staging file, each recorded with its identity as soon as it exists, in
  // the folders pinned by `local_guards` and `staging_guards` (none when
  // they could not be pinned).
  bool make_nodes(bool with_staging_file, const std::vector<Handle>& local_guards,
                  const std::vector<Handle>& staging_guards, std::string& error);
  // The record, complete, under `name` in the registry; false when it could
  // not be written or named.
  bool register_record(const std::string& name);
  std::string cleanup();
  void release();
};

bool ExportWorkspace::Impl::create(const std::filesystem::path& local_root, const std::filesystem::path& destination,
                                   const std::filesystem::path& source, bool with_staging_file,
                                   std::string& error) {
  if (create_attempted) {
    error = already_initialized_message;
    return false;
  }
  create_attempted = true;
  record.source = absolute_path(source);
  record.destination = absolute_path(destination);
  const std::filesystem::path root = absolute_path(local_root);
  const std::filesystem::path registry = registry_path(true);
  bool usable = true;
  for (const auto& path : {record.source, record.destination, root, registry}) {
    usable = usable && !path.empty() && recordable(path);
  }
  if (!usable || core::same_file_path(record.source, record.destination) || !random_token(record.token)) {
    error = unsafe_storage_message;
    return false;
  }

  record.owner_process_id = static_cast<std::uint32_t>(platform::current_process_id());
  record.owner_creation_time = platform::current_process_start_time().value_or(0);
  record.local_directory = root / (std::string(local_directory_prefix) + record.token);
  record.staging_file = record.destination.parent_path() / (std::string(staging_file_prefix) + record.token +
                                                            record.destination.extension().native());
  local_directory = record.local_directory;
  staging_file = record.staging_file;

  const std::filesystem::path record_path = registry / (record.token + ".job");
  if (record.owner_creation_time == 0 || !guard_ancestors(record_path, registry_guards)) {
    error = unprotected_registry_message;
    return false;
  }
  // Held until both nodes are made: their parents cannot be swapped for links
  // meanwhile, and the devices recorded are those the nodes are made on.
  std::vector<Handle> local_guards;
  std::vector<Handle> staging_guards;
  if (guard_ancestors(record.local_directory, local_guards) &&
      guard_ancestors(record.staging_file, staging_guards)) {
    const auto local_root = platform::node_identity(local_guards.back().get(), true);
    const auto staging_folder = platform::node_identity(staging_guards.back().get(), true);
    if (local_root && staging_folder) {
      record.folder_devices = FolderDevices{local_root->volume_serial_number, staging_folder->volume_serial_number};
    }
  }
  if (!register_record(name_of(record_path))) {
    error = unregistered_message;
    return false;
  }
  step_observer(WorkspaceStep::record_named);
  return make_nodes(with_staging_file, local_guards, staging_guards, error);
}

bool ExportWorkspace::Impl::register_record(const std::string& name) {
  const int folder = registry_guards.back().get();
  // Written whole and locked while it has no name, then named: a kill at any
  // moment leaves either no record or a complete one, never an empty file the
  // sweep would have to keep.
  record_file = platform::create_unnamed_file_at(folder);
  if (record_file.valid()) {
    if (!platform::lock_whole_file(record_file.get(), true) || !save_record(record_file, record)) return false;
    record_named = platform::link_unnamed_file_at(record_file.get(), folder, name) == 0;
    return record_named;
  }
  // A file system without unnamed files: created under its name, locked
  // before the first save, so a sweep that catches the empty new file finds
  // no valid record and deletes nothing.
  record_file = platform::create_file_at(folder, name, 0600);
  record_named = record_file.valid();
  return record_named && platform::lock_whole_file(record_file.get(), true) && save_record(record_file, record);
}

bool ExportWorkspace::Impl::make_nodes(bool with_staging_file, const std::vector<Handle>& local_guards,
                                       const std::vector<Handle>& staging_guards, std::string& error) {
  // 0700: the shared temporary folder is readable by every account, and this
  // directory will hold the user's media.
  if (!record.folder_devices || local_guards.empty() || staging_guards.empty() ||
      platform::make_folder_at(local_guards.back().get(), name_of(record.local_directory)) != 0) {
    error = no_local_directory_message;
    return false;
  }
  directory_made = true;
  step_observer(WorkspaceStep::directory_made);

  Handle directory;
  if (platform::open_node_at(local_guards.back().get(), name_of(record.local_directory), true, directory) !=
          platform::NodeOpen::opened ||
      !identity(directory, record.local_directory_identity, true) || !save_record(record_file, record)) {
    error = unrecorded_directory_message;
    return false;
  }
  if (!with_staging_file) return true;

  // 0666 before the umask: the staging file becomes the user's output. Its
  // name is seen beside the destination as soon as it exists, so the file is
  // made unnamed and recorded with its identity before it takes the name: a
  // file found under that name without a recorded identity is never the
  // run's, and no cleanup claims it.
  const int staging_folder = staging_guards.back().get();
  const Handle unnamed = platform::create_unnamed_file_at(staging_folder, 0666);
  if (unnamed.valid()) {
    step_observer(WorkspaceStep::staging_file_made);
    const auto seen = platform::unnamed_file_identity(unnamed.get());
    if (!seen || identity_unrecorded(*seen)) {
      error = no_staging_file_message;
      return false;
    }
    record.staging_file_identity = *seen;
    if (!save_record(record_file, record) ||
        platform::link_unnamed_file_at(unnamed.get(), staging_folder, name_of(record.staging_file)) != 0) {
      error = no_staging_file_message;
      return false;
    }
    return true;
  }
  // A file system without unnamed files: made under its name, then identified.
  const Handle staging = platform::create_file_at(staging_folder, name_of(record.staging_file), 0666);
  staging_file_made = staging.valid();
  if (staging_file_made) step_observer(WorkspaceStep::staging_file_made);
  if (!staging.valid() || !identity(staging, record.staging_file_identity, false) ||
      !save_record(record_file, record)) {
    error = no_staging_file_message;
    return false;
  }
  return true;
}

std::string ExportWorkspace::Impl::cleanup() {
  if (cleanup_done) return cleanup_report;
  Result result;
  if (record_file.valid() && !record_named) {
    // Never named: the record goes with its descriptor, and nothing was made.
    ++result.cleaned;
    record_file.close();
  } else if (record_file.valid()) {
    // The record holds every identity taken so far, also after a failed
    // create; a node this object made before its identity was taken is
    // identified now, anything else without one is not provably ours and stays.
    cleanup_record(record, record_file, registry_guards.back(), record.token + ".job", result,
                   UnrecordedNodes{directory_made, staging_file_made});
    record_file.close();
  }
  registry_guards.clear();
  cleanup_done = true;
  cleanup_report = result.json();
  return cleanup_report;
}

void ExportWorkspace::Impl::release() {
  if (cleanup_done) return;
  Result result;
  if (record_file.valid() && !record_named) {
    ++result.cleaned;
    record_file.close();
  } else if (record_file.valid()) {
    const std::string name = record.token + ".job";
    const Handle& folder = registry_guards.back();
    if (platform::name_still_names(folder.get(), name, record_file.get()) &&
        platform::remove_name_at(folder.get(), name, false) == 0) {
      ++result.cleaned;
    } else {
      ++result.deferred;
      result.errors.emplace_back(unretired_record_message);
    }
    record_file.close();
  }
  registry_guards.clear();
  cleanup_done = true;
  cleanup_report = result.json();
}

void observe_workspace_steps(std::function<void(WorkspaceStep)> observer) {
  step_observer_slot() = std::move(observer);
}

ExportWorkspace::ExportWorkspace() : impl_(std::make_unique<Impl>()) {}

ExportWorkspace::ExportWorkspace(ExportWorkspace&& other) noexcept = default;

ExportWorkspace& ExportWorkspace::operator=(ExportWorkspace&& other) noexcept {
  if (this != &other) {
    ExportWorkspace previous(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ExportWorkspace::~ExportWorkspace() {
  if (!impl_ || !impl_->create_attempted || impl_->cleanup_done) return;
  try {
    impl_->cleanup();
  } catch (...) {
    // Nothing may leave a destructor; the record stays for the next sweep.
  }
}

bool ExportWorkspace::create(const std::filesystem::path& local_root, const std::filesystem::path& destination,
                             const std::filesystem::path& source, std::string& error) {
  return impl_->create(local_root, destination, source, true, error);
}

bool ExportWorkspace::create_work_directory(const std::filesystem::path& local_root,
                                            const std::filesystem::path& destination,
                                            const std::filesystem::path& source, std::string& error) {
  return impl_->create(local_root, destination, source, false, error);
}

const std::filesystem::path& ExportWorkspace::local_directory() const { return impl_->local_directory; }

const std::filesystem::path& ExportWorkspace::staging_file() const { return impl_->staging_file; }

const platform::NodeIdentity& ExportWorkspace::staging_file_identity() const {
  return impl_->record.staging_file_identity;
}

std::string ExportWorkspace::cleanup() { return impl_->cleanup(); }

void ExportWorkspace::release() { impl_->release(); }

}  // namespace veltrane::media::workspace
