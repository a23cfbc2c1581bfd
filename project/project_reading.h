#pragma once
// Reading saved "project-v1" texts without parsing them as documents: the
// writer's fixed key order and its escaping of every quotation mark inside a
// string let a key be found by substring search. Nothing here throws except
// saved_audio_adjustment, which is strict.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::project {

// Projects are far below this; nothing larger is read as one.
inline constexpr std::uint64_t project_file_limit = 256ull * 1024 * 1024;

// The audio adjustment saved in a project; its defaults stand for absent keys.
struct SavedAudioAdjustment {
  bool enabled = false;
  double gain_db = 0.0;
  std::string output_codec = "source";
};

// The first occurrence of each key, read strictly. Throws std::invalid_argument
// (or the strict double parser's errors) for a value that does not read or
// lies outside the project's limits.
SavedAudioAdjustment saved_audio_adjustment(std::string_view text);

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

// The audio facts saved in [from, to) of the text (`to` all ones: to the end)
// match the first audio stream of `path`. An empty path, a file that does not
// open and a file without audio all match.
bool audio_metadata_matches(std::string_view text, std::uint64_t from, std::uint64_t to, const std::string& path,
                            const AudioTrackProbe& probe);

// Offset of the quotation mark that closes a JSON string body starting at
// `start`: a backslash always takes the byte after it with it. npos when the
// text ends first.
std::size_t string_body_end(std::string_view text, std::size_t start);

// The still escaped body of the first `"key":"` string; empty when absent or unclosed.
std::string project_string_field(std::string_view text, std::string_view key);

// The bytes after the first `"key":` up to the next ',' or '}' (or the end); empty when absent.
std::string project_token_field(std::string_view text, std::string_view key);

// A window [from, to) of the text; from == to (or from > to) holds nothing.
struct TextWindow {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// From the first "sources": to the first "segments": (or the end of the text).
TextWindow sources_window(std::string_view text);
// From the first "segments": to the first "exports": after it (or the end of the text).
TextWindow segments_window(std::string_view text);

// The file path a project names by its escaped canonical path; empty (no file)
// when the escapes do not decode or the name holds a NUL byte, which would make
// the open name another file.
std::string decoded_project_path(std::string_view escaped);

// The first source's file, as the project names it.
std::string first_source_path(std::string_view text);

// What an export takes from a saved project, read once so that the text is
// not kept while the export is written. Every list comes from its window: the
// selected streams from the sources window, the frames from the segments window.
struct SavedEdit {
  std::string source_path;  // first_source_path; empty when the file does not read
  std::optional<SavedAudioAdjustment> audio_adjustment;  // empty when the saved one does not read
  // The (first, end) pairs of the segments window in file order, as saved.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
  bool segments_paired = false;  // as many end frames as first frames
  // At most one source is listed and every segment names it: a second
  // source's segments would be cut from the first one's frames.
  bool one_source = false;
  std::vector<std::uint64_t> selected_streams;  // the first source's list
  bool scene_mode = false;
  std::int64_t audio_offset_ms = 0;
  std::vector<std::uint64_t> chapter_markers;
};
SavedEdit read_saved_edit(const std::filesystem::path& project);

// The saved edit names one source file and cuts it by at least one segment
// whose frames are paired.
bool single_source_edit(const SavedEdit& edit);

}  // namespace veltrane::project
