#include "project/project_reading.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/json_text.h"
#include "core/loose_json_readers.h"
#include "core/strict_numbers.h"
#include "platform/files.h"
#include "project/project.h"

namespace veltrane::project {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of the first `"key":` member as the writer stores it: a string
// (decoded) or a bare token, ending before the next ',' or '}'. Empty when the
// key is absent; throws when the value does not read.
std::optional<std::string> saved_field(std::string_view text, std::string_view key) {
  const std::string pattern = core::key_pattern(key, "");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return std::nullopt;
  const std::size_t start = match + pattern.size();
  const std::size_t end = text.find_first_of(",}", start);
  if (end == std::string_view::npos) throw std::invalid_argument("invalid saved audio adjustment");
  std::string_view value = text.substr(start, end - start);
  while (!value.empty() && is_json_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_json_space(value.back())) value.remove_suffix(1);
  std::optional<std::string> field;
  if (value.starts_with('"')) {
    // One whole string: its closing quotation mark ends the value.
    const std::size_t close = string_body_end(value, 1);
    if (close + 1 == value.size()) field = core::json_unescape(value.substr(1, close - 1));
  } else if (!value.empty() && value.find_first_of("\"[{") == std::string_view::npos) {
    field = std::string(value);
  }
  if (!field) throw std::invalid_argument("invalid saved audio adjustment field");
  return field;
}

}  // namespace

SavedAudioAdjustment saved_audio_adjustment(std::string_view text) {
  SavedAudioAdjustment adjustment;
  if (const auto enabled = saved_field(text, "audio_adjustment_enabled")) {
    if (*enabled != "true" && *enabled != "false") {
      throw std::invalid_argument("invalid saved audio adjustment switch");
    }
    adjustment.enabled = *enabled == "true";
  }
  if (const auto gain = saved_field(text, "audio_gain_db")) adjustment.gain_db = core::checked_double(*gain);
  if (auto codec = saved_field(text, "audio_output_codec")) adjustment.output_codec = std::move(*codec);
  if (!valid_project_audio_adjustment(adjustment.gain_db, adjustment.output_codec)) {
    throw std::invalid_argument("saved audio adjustment is outside supported limits");
  }
  return adjustment;
}

bool audio_metadata_matches(std::string_view text, std::uint64_t from, std::uint64_t to, const std::string& path,
                            const AudioTrackProbe& probe) {
  if (path.empty()) return true;
  const std::optional<AudioTrackFacts> track = probe(path);
  if (!track) return true;
  if (to == UINT64_MAX) to = text.size();
  // Signed track values compare after sign extension, as the writer stores them.
  const std::pair<std::string_view, std::uint64_t> facts[] = {
      {"audio_stream", track->stream_index},
      {"audio_time_base_num", static_cast<std::uint64_t>(static_cast<std::int64_t>(track->time_base_num))},
      {"audio_time_base_den", static_cast<std::uint64_t>(static_cast<std::int64_t>(track->time_base_den))},
      {"audio_sample_rate", static_cast<std::uint64_t>(static_cast<std::int64_t>(track->sample_rate))},
      {"audio_channels", static_cast<std::uint64_t>(static_cast<std::int64_t>(track->channels))},
  };
  for (const auto& [key, expected] : facts) {
    const std::vector<std::uint64_t> saved = core::json_uints(text, from, to, key);
    if (saved.size() != 1 || saved.front() != expected) return false;
  }
  return true;
}

std::size_t string_body_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '"') return i;
    if (text[i] == '\\') ++i;
  }
  return std::string_view::npos;
}

std::string project_string_field(std::string_view text, std::string_view key) {
  const std::string pattern = core::key_pattern(key, "\"");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return {};
  const std::size_t start = match + pattern.size();
  const std::size_t end = string_body_end(text, start);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(start, end - start));
}

std::string project_token_field(std::string_view text, std::string_view key) {
  const std::string pattern = core::key_pattern(key, "");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return {};
  const std::size_t start = match + pattern.size();
  const std::size_t end = text.find_first_of(",}", start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

TextWindow sources_window(std::string_view text) {
  const std::size_t from = text.find("\"sources\":");
  if (from == std::string_view::npos) return {text.size(), text.size()};
  const std::size_t to = text.find("\"segments\":");
  return {from, to == std::string_view::npos ? text.size() : to};
}

TextWindow segments_window(std::string_view text) {
  const std::size_t from = text.find("\"segments\":");
  if (from == std::string_view::npos) return {text.size(), text.size()};
  const std::size_t to = text.find("\"exports\":", from);
  return {from, to == std::string_view::npos ? text.size() : to};
}

std::string decoded_project_path(std::string_view escaped) {
  std::optional<std::string> path = core::json_unescape(escaped);
  if (!path || path->find('\0') != std::string::npos) return {};
  return std::move(*path);
}

std::string first_source_path(std::string_view text) {
  return decoded_project_path(project_string_field(text, "canonical_path"));
}

namespace {

// No more than one source uuid in the sources window, and each one in the
// segments window is that one (none at all when no source names one).
bool names_one_source(std::string_view text, TextWindow sources, TextWindow segments) {
  const std::vector<std::string> listed = core::json_values(text, sources.from, sources.to, "source_uuid");
  if (listed.size() > 1) return false;
  for (const std::string& id : core::json_values(text, segments.from, segments.to, "source_uuid")) {
    if (listed.empty() || id != listed.front()) return false;
  }
  return true;
}

}  // namespace

SavedEdit read_saved_edit(const std::filesystem::path& project) {
  const std::string text = platform::read_regular_file(project, project_file_limit).value_or(std::string());
  SavedEdit edit;
  edit.source_path = first_source_path(text);
  try {
    edit.audio_adjustment = saved_audio_adjustment(text);
  } catch (const std::exception&) {
    edit.audio_adjustment.reset();
  }
  const TextWindow sources = sources_window(text);
  const TextWindow window = segments_window(text);
  const std::vector<std::uint64_t> firsts = core::json_uints(text, window.from, window.to, "first_display_frame");
  const std::vector<std::uint64_t> ends = core::json_uints(text, window.from, window.to, "end_display_frame_exclusive");
  edit.segments.reserve(std::min(firsts.size(), ends.size()));
  for (std::size_t i = 0; i < std::min(firsts.size(), ends.size()); ++i) edit.segments.emplace_back(firsts[i], ends[i]);
  edit.segments_paired = firsts.size() == ends.size();
  edit.one_source = names_one_source(text, sources, window);
  edit.selected_streams = core::json_uint_array(text, "selected_streams", sources.from, sources.to);
  edit.scene_mode = core::json_bool(text, "scene_mode", false);
  edit.audio_offset_ms = core::json_int(text, "audio_offset_ms", 0);
  edit.chapter_markers = core::json_uint_array(text, "chapter_markers", 0, text.size());
  return edit;
}

bool single_source_edit(const SavedEdit& edit) {
  return !edit.source_path.empty() && !edit.segments.empty() && edit.segments_paired && edit.one_source;
}

}  // namespace veltrane::project
