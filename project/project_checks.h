#pragma once
// The checks of a saved "project-v1" file: its summary, its audio facts and
// structure against its first source, and the update of its saved
// audio-validation status. The file is read by substring search (see
// project_reading.h); facts of the media come through the probes given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/project_reading.h"

namespace veltrane::project {

// What the media layers answer about a project's source file.
struct SourceProbes {
  AudioTrackProbe audio_track;
  // The media type of every stream in order (0 video); empty when the file does not open.
  std::function<std::optional<std::vector<std::int32_t>>(const std::string& path)> stream_types;
};

// The saved status and first audio facts, as stored (escapes kept, tokens unread).
struct SavedProjectSummary {
  bool read = false;  // false: missing, not a regular file or too large
  std::string audio_validation_status;
  std::string audio_stream;  // empty when absent
  std::string audio_sample_rate;
  std::string audio_channels;
};
SavedProjectSummary summarize_saved_project(const std::filesystem::path& project);

struct ProjectStructureChecks {
  bool schema_present = false;
  bool sources_present = false;
  bool segments_present = false;
  bool source_fields_present = false;
  bool segment_fields_present = false;
  bool source_cross_reference = false;
  bool range_ordering = false;
  bool stream_bounds = false;
  bool video_stream_types = false;
  bool all() const;
};

struct SavedProjectValidation {
  enum class Outcome { invalid_audio_adjustment, audio_mismatch, checked };
  Outcome outcome = Outcome::checked;
  bool read = false;  // the second read, whose text the structure checks saw
  ProjectStructureChecks checks;
  bool passed() const { return outcome == Outcome::checked && read && checks.all(); }
};
// The saved audio adjustment and audio facts first (a file that does not read
// is an empty text there), then the structure of a second read.
SavedProjectValidation validate_saved_project(const std::filesystem::path& project, const SourceProbes& probes);

// The first source's saved audio facts against its file.
bool saved_project_audio_matches(const std::filesystem::path& project, const AudioTrackProbe& probe);

// Replaces (or adds) the saved status through an atomic replacement of the
// file; a name that is a symbolic link keeps its link and the file it leads to
// is replaced. On any failure the old file stays byte for byte.
bool update_saved_audio_status(const std::filesystem::path& project, std::string_view status);

}  // namespace veltrane::project
