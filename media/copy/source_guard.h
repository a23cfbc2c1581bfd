#pragma once
// The file a copy or an audit reads, held from before its first read to after
// its last. FFmpeg opens the source by name, several times over one export, so
// a file renamed over the name or cut short while the export runs would give an
// output made of two files, or of half of one. The guard keeps a descriptor on
// the file it started with and its state then; before anything is published
// the copy asks whether the name still names that file, unchanged.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/step_outcome.h"
#include "platform/files.h"

namespace veltrane::media {

// The reason every copy and export gives when the check fails.
inline constexpr std::string_view kSourceChanged = "source changed during export";

// The failure of a step whose source changed under it: phase "source", the
// reason above, and `report`, the text the step reports it with.
core::StepOutcome source_changed_step(std::string report);
// The same with the report {"error":"source changed during export"}.
core::StepOutcome source_changed_error();

class SourceGuard {
 public:
  // Takes the source's fingerprint (whose descriptor later fingerprints of the
  // same name reuse); a name that cannot be opened leaves nothing to compare,
  // and the copy's own open then names the failure.
  explicit SourceGuard(const std::filesystem::path& source);

  // True when the name still resolves to the file opened at the start and that
  // file has the size and last-write time it had then.
  bool unchanged() const;

 private:
  std::filesystem::path source_;
  std::shared_ptr<const platform::ReadOnlyFile> file_;
  std::optional<platform::OpenFileState> started_;
};

}  // namespace veltrane::media
