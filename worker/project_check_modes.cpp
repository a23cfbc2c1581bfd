#include "worker/project_check_modes.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json_text.h"
#include "media/probe/container_probe.h"
#include "platform/files.h"
#include "worker/project_reading.h"
#include "worker/request_readers.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

// A project that cannot be read (missing, not a regular file, too large) reads as absent.
std::optional<std::string> read_project(const std::string& path) {
  return platform::read_regular_file(path, project_file_limit);
}



bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first source's file, as the project names it.
std::string first_source_path(std::string_view text) {
  return decoded_project_path(project_string_field(text, "canonical_path"));
}

bool first_source_audio_matches(std::string_view text) {
  const TextWindow sources = sources_window(text);
  return audio_metadata_matches(text, sources.from, sources.to, first_source_path(text));
}

struct StructureChecks {
  bool schema_present = false;
  bool sources_present = false;
  bool segments_present = false;
  bool source_fields_present = false;
  bool segment_fields_present = false;
  bool source_cross_reference = false;
  bool range_ordering = false;
  bool stream_bounds = false;
  bool video_stream_types = false;
};

bool segments_name_known_sources(std::string_view text, TextWindow sources, TextWindow segments) {
  const std::vector<std::string> known = json_values(text, sources.from, sources.to, "source_uuid");
  if (known.empty()) return false;
  const std::unordered_set<std::string> names(known.begin(), known.end());
  for (const std::string& name : json_values(text, segments.from, segments.to, "source_uuid")) {
    if (!names.contains(name)) return false;
  }
  return true;
}

bool ranges_are_ordered(std::string_view text, TextWindow segments) {
  const std::vector<std::uint64_t> firsts = json_uints(text, segments.from, segments.to, "first_display_frame");
  const std::vector<std::uint64_t> ends = json_uints(text, segments.from, segments.to, "end_display_frame_exclusive");
  if (firsts.empty() || firsts.size() != ends.size()) return false;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    if (firsts[i] >= ends[i]) return false;
  }
  return true;
}

// The probe text of the first source; empty when none is named or it is no
// longer a regular file (the probe refuses that by exception), as for a file
// that does not open: no streams.
std::string probe_of_first_source(std::string_view text) {
  const std::string path = first_source_path(text);
  if (path.empty()) return {};
  try {
    return media::probe_container(path);
  } catch (const std::exception&) {
    return {};
  }
}

// Stream checks of the segments' video streams against the probe of the first source.
void check_video_streams(std::string_view text, TextWindow segments, StructureChecks& checks) {
  const std::string probe = probe_of_first_source(text);
  std::size_t stream_count = 0;
  for (std::size_t at = probe.find("\"index\":"); at != std::string::npos; at = probe.find("\"index\":", at + 1)) {
    ++stream_count;
  }
  const std::vector<std::uint64_t> streams = json_uints(text, segments.from, segments.to, "video_stream");
  if (stream_count == 0 || streams.empty()) return;
  checks.stream_bounds = true;
  checks.video_stream_types = true;
  std::unordered_map<std::uint64_t, bool> is_video;  // one probe search per distinct stream
  for (const std::uint64_t stream : streams) {
    if (stream >= stream_count) checks.stream_bounds = false;
    auto [entry, added] = is_video.try_emplace(stream, false);
    if (added) {
      std::string pattern = "\"index\":";
      core::append_json_unsigned(pattern, stream);
      pattern += ",\"type\":0";
      entry->second = contains(probe, pattern);
    }
    if (!entry->second) checks.video_stream_types = false;
  }
}

StructureChecks check_structure(std::string_view text) {
  StructureChecks checks;
  checks.schema_present = contains(text, "\"schema\":\"project-v1\"");
  checks.sources_present = contains(text, "\"sources\":");
  checks.segments_present = contains(text, "\"segments\":");
  checks.source_fields_present = contains(text, "\"source_uuid\":\"") && contains(text, "\"canonical_path\":\"");
  checks.segment_fields_present = contains(text, "\"video_stream\":") && contains(text, "\"first_display_frame\":") &&
                                  contains(text, "\"end_display_frame_exclusive\":");
  const TextWindow segments = segments_window(text);
  checks.source_cross_reference = segments_name_known_sources(text, sources_window(text), segments);
  checks.range_ordering = ranges_are_ordered(text, segments);
  check_video_streams(text, segments, checks);
  return checks;
}

void append_check(std::string& line, std::string_view name, bool value) {
  line += ",\"";
  line += name;
  line += "\":";
  core::append_json_bool(line, value);
}

// The project text with the status replaced or added; empty when it has no place for it.
std::optional<std::string> text_with_status(std::string text, std::string_view status) {
  static constexpr std::string_view key = "\"audio_validation_status\":\"";
  while (!text.empty() && std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos) text.pop_back();
  std::string value(key);
  core::append_json_escaped(value, status);
  value += '"';
  const std::size_t at = text.find(key);
  if (at != std::string::npos) {
    // The old value ends at its closing quotation mark, past any escaped one.
    const std::size_t end = string_body_end(text, at + key.size());
    if (end == std::string::npos) return std::nullopt;
    text.replace(at, end + 1 - at, value);
  } else {
    if (text.empty() || text.back() != '}') return std::nullopt;
    text.back() = ',';
    text += value;
    text += '}';
  }
  text += '\n';
  return text;
}

}  // namespace

int run_project_summary(const ModeOptions& options) {
  const std::optional<std::string> read = read_project(options.text("--project"));
  const std::string_view text = read ? std::string_view(*read) : std::string_view();
  std::string line = "{\"schema\":\"worker-project-summary-v1\",\"status\":\"";
  line += status_word(read.has_value());
  line += "\",\"audio_validation_status\":\"";
  line += project_string_field(text, "audio_validation_status");
  line += '"';
  for (const std::string_view key : {"audio_stream", "audio_sample_rate", "audio_channels"}) {
    const std::string token = project_token_field(text, key);
    line += ",\"";
    line += key;
    line += "\":";
    line += token.empty() ? std::string("null") : token;
  }
  line += '}';
  return print_mode_text(line, read.has_value());
}

int run_validate_project(const ModeOptions& options) {
  const std::string first = read_project(options.text("--project")).value_or(std::string());
  try {
    (void)saved_audio_adjustment(first);
  } catch (const std::exception&) {
    return print_mode_text(
        "{\"schema\":\"worker-project-validation-v1\",\"status\":\"FAILED\","
        "\"error\":\"Invalid saved project audio adjustment\"}",
        false);
  }
  if (!first_source_audio_matches(first)) {
    return print_mode_text(
        "{\"schema\":\"worker-project-validation-v1\",\"status\":\"FAILED\",\"audio_metadata\":false}",
        false);
  }

  const std::optional<std::string> second = read_project(options.text("--project"));
  const StructureChecks checks = check_structure(second ? std::string_view(*second) : std::string_view());
  const bool passed = second && checks.schema_present && checks.sources_present && checks.segments_present &&
                      checks.source_fields_present && checks.segment_fields_present &&
                      checks.source_cross_reference && checks.range_ordering && checks.stream_bounds &&
                      checks.video_stream_types;
  std::string line = "{\"schema\":\"worker-project-validation-v1\",\"status\":\"";
  line += status_word(passed);
  line += '"';
  append_check(line, "schema_present", checks.schema_present);
  append_check(line, "sources_present", checks.sources_present);
  append_check(line, "segments_present", checks.segments_present);
  append_check(line, "source_fields_present", checks.source_fields_present);
  append_check(line, "segment_fields_present", checks.segment_fields_present);
  append_check(line, "source_cross_reference", checks.source_cross_reference);
  append_check(line, "range_ordering", checks.range_ordering);
  append_check(line, "stream_bounds", checks.stream_bounds);
  append_check(line, "video_stream_types", checks.video_stream_types);
  line += '}';
  return print_mode_text(line, passed);
}

int run_validate_project_audio(const ModeOptions& options) {
  const bool matches = first_source_audio_matches(read_project(options.text("--project")).value_or(std::string()));
  std::string line = "{\"schema\":\"worker-project-audio-validation-v1\",\"status\":\"";
  line += status_word(matches);
  line += "\",\"audio_metadata\":";
  core::append_json_bool(line, matches);
  line += '}';
  return print_mode_text(line, matches);
}

int run_update_project_audio_validation(const ModeOptions& options) {
  const std::string& path = options.text("--project");
  bool written = false;
  if (const std::optional<std::string> text = read_project(path)) {
    if (const std::optional<std::string> updated = text_with_status(*text, options.text("--status"))) {
      written = platform::write_file_atomic(path, *updated);
    }
  }
  std::string line = "{\"schema\":\"worker-project-audio-status-v1\",\"status\":\"";
  line += status_word(written);
  line += "\"}";
  return print_mode_text(line, written);
}

}  // namespace veltrane::worker
