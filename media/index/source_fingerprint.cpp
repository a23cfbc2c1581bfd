#include "media/index/source_fingerprint.h"

#include <exception>
#include <string>
#include <map>
#include <mutex>

#include "core/paths.h"
#include "core/source_identity.h"
#include "media/index/index_text.h"

namespace veltrane::media::index {
namespace {

std::mutex held_files_mutex;
// Descriptors of live fingerprints, by normalized path.
std::map<std::string, std::weak_ptr<const platform::ReadOnlyFile>> held_files;

// The descriptor a live fingerprint holds on the file the name still names, or a
// new open: taking the fingerprint again during an operation (the re-check after
// a build) reads the same file object as a fresh open would, without the open,
// which costs a round trip on a network drive.
std::shared_ptr<const platform::ReadOnlyFile> held_or_opened(const std::filesystem::path& normalized) {
  const std::lock_guard lock(held_files_mutex);
  std::erase_if(held_files, [](const auto& entry) { return entry.second.expired(); });
  const std::string key = normalized.string();
  if (const auto found = held_files.find(key); found != held_files.end()) {
    if (auto file = found->second.lock()) {
      const auto named = platform::file_identity(normalized);
      const auto state = file->state();
      if (named && state && named->device == state->device && named->inode == state->inode) return file;
    }
  }
  auto opened = platform::ReadOnlyFile::open(normalized);
  if (!opened) return nullptr;
  auto file = std::make_shared<const platform::ReadOnlyFile>(std::move(*opened));
  held_files[key] = file;
  return file;
}

}  // namespace

SourceFingerprint source_identity_fingerprint(const std::filesystem::path& source) {
  std::shared_ptr<const platform::ReadOnlyFile> file;
  if (!core::is_windows_unc_path(source)) file = held_or_opened(core::normalized_file_path(source));
  // One observation before the first byte is read: the identity's size and
  // time, and the baseline of every later check of the file.
  std::optional<platform::OpenFileState> observed;
  if (file) observed = file->state();
  if (!observed) file = nullptr;
  // A share, or a name that would not open: the identity's own read names the reason.
  const auto identity = file ? core::SourceIdentity::from_open_file(source, *file, *observed)
                             : core::SourceIdentity::from_file(source);
  return {identity.to_json(), identity.source_uuid, std::move(file), observed};
}

const SourceFingerprinter& default_source_fingerprinter() {
  static const SourceFingerprinter fingerprinter = source_identity_fingerprint;
  return fingerprinter;
}

bool source_still_as_observed(const SourceFingerprint& identity) {
  return !identity.file || !identity.observed || identity.file->state() == identity.observed;
}

std::string source_growth_sentence(const std::optional<platform::OpenFileState>& before,
                                   const std::optional<platform::OpenFileState>& now) {
  if (!before || !now || now->size <= before->size) return {};
  return "the source grew from " + std::to_string(before->size) + " to " + std::to_string(now->size) +
         " bytes while it was read; a recording that is still being written can be cut once it is finished";
}

std::string source_changed_index_report(std::string_view schema, const SourceFingerprint& identity) {
  constexpr std::string_view changed = "source changed during indexing";
  const std::string growth =
      identity.file ? source_growth_sentence(identity.observed, identity.file->state()) : std::string();
  return growth.empty() ? index_error_report(schema, changed) : index_error_report(schema, changed, growth);
}

std::optional<SourceFingerprint> try_fingerprint(const SourceFingerprinter& fingerprint,
                                                 const std::filesystem::path& source) {
  try {
    return fingerprint(source);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace veltrane::media::index
