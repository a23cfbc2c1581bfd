#include "media/copy/source_guard.h"

#include <utility>

#include "core/json_text.h"
#include "media/index/source_fingerprint.h"

namespace veltrane::media {

core::StepOutcome source_changed_step(std::string report) {
  return core::failed_step("source", kSourceChanged, 0, std::move(report));
}

core::StepOutcome source_changed_error() {
  return source_changed_step("{\"error\":" + core::json_quote(kSourceChanged) + "}");
}

SourceGuard::SourceGuard(const std::filesystem::path& source) : source_(source) {
  if (auto fingerprint = try_fingerprint(default_source_fingerprinter(), source)) file_ = std::move(fingerprint->file);
  if (!file_) {
    if (auto opened = platform::ReadOnlyFile::open(source)) {
      file_ = std::make_shared<const platform::ReadOnlyFile>(std::move(*opened));
    }
  }
  if (file_) started_ = file_->state();
}

bool SourceGuard::unchanged() const {
  if (!started_) return true;
  // A truncation or a rewrite in place shows on the held file itself; a rename
  // over the name only on what the name resolves to now.
  if (file_->state() != started_) return false;
  const auto named = platform::file_identity(source_);
  return named && named->device == started_->device && named->inode == started_->inode;
}

}  // namespace veltrane::media
