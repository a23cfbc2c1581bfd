#pragma once
// The checks of a saved "project-v1" file: its summary, its audio facts and
// structure against its first source, and the update of its saved
// audio-validation status. Each reads the file once and whole (see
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
  // The display frames of the file's first video stream; empty when they cannot be counted.
  std::function<std::optional<std::uint64_t>(const std::string& path)> frame_count;
};

// The saved status and first audio facts, in the forms the summary prints
// them (the status escaped, the numbers in decimal).
struct SavedProjectSummary {
  std::string refusal;  // why the project was refused; empty when it read
  std::string audio_validation_status;
  std::string audio_stream;  // empty when the project has no source or its source no audio stream
  std::string audio_sample_rate;
  std::string audio_channels;
  bool read() const { return refusal.empty(); }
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
  enum class Outcome { refused, invalid_audio_adjustment, audio_mismatch, checked };
  Outcome outcome = Outcome::checked;
  std::string refusal;  // why the project was refused, or the first segment outside its source
  ProjectStructureChecks checks;
  bool passed() const { return outcome == Outcome::checked && checks.all(); }
};
// The saved audio adjustment and audio facts first, then the structure.
SavedProjectValidation validate_saved_project(const std::filesystem::path& project, const SourceProbes& probes);

struct SavedAudioCheck {
  std::string refusal;  // why the project was refused
  bool matches = false;
};
// The first source's saved audio facts against its file. A source that is
// missing, not a regular file or no media file is refused: its audio cannot
// be checked.
SavedAudioCheck check_saved_project_audio(const std::filesystem::path& project, const SourceProbes& probes);

struct SavedStatusUpdate {
  std::string refusal;  // why nothing was written
  bool written() const { return refusal.empty(); }
};
// Replaces the saved status through an atomic replacement of the file; a name
// that is a symbolic link keeps its link and the file it leads to is
// replaced. A project that does not read whole is never rewritten, and on any
// failure the old file stays byte for byte.
SavedStatusUpdate update_saved_audio_status(const std::filesystem::path& project, std::string_view status);

}  // namespace veltrane::project
