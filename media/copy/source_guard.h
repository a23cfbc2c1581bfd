#pragma once
// The file a copy or an audit reads, held from before its first read to after
// its last. A file renamed over the name or cut short while a copy runs would
// give an output made of two files, or of half of one. The source session keeps
// a descriptor on the file it started with and its state then; before anything
// is published the copy asks whether the name still names that file, unchanged.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/step_outcome.h"
#include "media/index/source_session.h"

namespace veltrane::media::copy {

// The reason every copy and export gives when the check fails.
inline constexpr std::string_view kSourceChanged = index::kSourceChanged;

// The failure of a step whose source changed under it: phase "source", the
// reason above, and `report`, the text the step reports it with.
core::StepOutcome source_changed_step(std::string report);
// The same with the report {"error":"source changed during export"}.
core::StepOutcome source_changed_error();

// The session of a copy that reads its source by name: the one check every
// copy and export makes before it publishes.
class SourceGuard {
 public:
  explicit SourceGuard(const std::filesystem::path& source) : session_(index::open_source_session(source)) {}

  // True when the name still resolves to the file opened at the start and that
  // file has the size, last-write time and change time it had then. Asked
  // after the last read and once more right before anything is published.
  bool unchanged() const { return index::source_unchanged(session_); }

  // The reason a refusal of the changed source gives: kSourceChanged, with
  // the sentence naming a source that grew while it was read.
  std::string change_reason() const { return index::source_change_reason(session_); }

  // The session, whose fingerprint is taken from the same observation as
  // the check: a step that keys a cache by the source uses it, not one of its own.
  const index::SourceSession& session() const { return session_; }

 private:
  index::SourceSession session_;
};

}  // namespace veltrane::media::copy
