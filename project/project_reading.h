#pragma once
// Reading saved "project-v1" files. A file is read once (regular files only,
// bounded in size, so a FIFO or a device never blocks or streams), its text is
// parsed whole by the strict reader into a Project, and every reader takes its
// fields from that value. A text cut short, with bytes after its object, or
// with a member missing, repeated, unknown or of the wrong form is refused
// with a sentence naming the file and the fault: no reader acts on a part of
// a project.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/project.h"

namespace veltrane::project {

// Projects are far below this; nothing larger is read as one.
inline constexpr std::uint64_t project_file_limit = 256ull * 1024 * 1024;

// The text of one whole "project-v1" object (white space may follow it, as
// the saved line feed does) as a Project. Empty, with `fault` saying what is
// wrong, for any other text.
std::optional<Project> parse_project_text(std::string_view text, std::string* fault = nullptr);

// A saved project as read from its file.
struct SavedProject {
  std::string text;                // the file's bytes, as read
  std::optional<Project> project;  // empty when the file is refused
  std::string refusal;             // "project file <path> ...": why it is refused; empty when read
  bool read() const { return project.has_value(); }
};
SavedProject read_saved_project(const std::filesystem::path& path);

// The audio adjustment saved in a project.
struct SavedAudioAdjustment {
  bool enabled = false;
  double gain_db = 0.0;
  std::string output_codec = "source";
};

// The saved adjustment; empty when its gain or codec lies outside the
// project's limits (whether it is enabled or not).
std::optional<SavedAudioAdjustment> saved_audio_adjustment(const Project& project);

// The facts of a file's first audio stream, as a project saves them.
struct AudioTrackFacts {
  std::uint64_t stream_index = 0;
  std::int32_t time_base_num = 0;
  std::int32_t time_base_den = 0;
  std::int32_t sample_rate = 0;
  std::int32_t channels = 0;
};

// The first audio stream of the file at a path; empty when the file does not
// open or has none. The media layers above answer it.
using AudioTrackProbe = std::function<std::optional<AudioTrackFacts>(const std::string& path)>;

// The file of the project's first source; empty when it has none or the name
// holds a NUL byte, which would make the open name another file.
std::string first_source_path(const Project& project);

// The project's one source saved the audio facts of the first audio stream of
// its file. A project without a source file, a file that does not open and a
// file without audio all match; a project of several sources matches no file
// with audio.
bool audio_metadata_matches(const Project& project, const AudioTrackProbe& probe);

// What an export takes from a saved project.
struct SavedEdit {
  std::string refusal;      // the read's refusal; empty when the project read
  std::string source_path;  // first_source_path
  std::optional<SavedAudioAdjustment> audio_adjustment;  // empty when the saved one is outside the limits
  // The (first, end) pairs of the segments in file order, as saved.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
  // At most one source is listed and every segment names it: a second
  // source's segments would be cut from the first one's frames.
  bool one_source = false;
  std::vector<std::uint64_t> selected_streams;  // the first source's list
  bool scene_mode = false;
  std::int64_t audio_offset_ms = 0;
  std::vector<std::uint64_t> chapter_markers;
};
SavedEdit read_saved_edit(const std::filesystem::path& project);

// The saved edit read and names one source file, which it cuts by at least
// one segment.
bool single_source_edit(const SavedEdit& edit);
// Why it is not, as a sentence naming the project file; empty when it is.
std::string single_source_fault(const SavedEdit& edit, const std::filesystem::path& project);

}  // namespace veltrane::project
