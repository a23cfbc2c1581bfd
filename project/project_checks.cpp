#include "project/project_checks.h"

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/json_text.h"
#include "core/loose_json_readers.h"
#include "platform/files.h"

namespace veltrane::project {

namespace {

// A project that cannot be read (missing, not a regular file, too large) reads as absent.
std::optional<std::string> read_project(const std::filesystem::path& path) {
  return platform::read_regular_file(path, project_file_limit);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool first_source_audio_matches(std::string_view text, const AudioTrackProbe& probe) {
  const TextWindow sources = sources_window(text);
  return audio_metadata_matches(text, sources.from, sources.to, first_source_path(text), probe);
}

bool segments_name_known_sources(std::string_view text, TextWindow sources, TextWindow segments) {
  const std::vector<std::string> known = core::json_values(text, sources.from, sources.to, "source_uuid");
  if (known.empty()) return false;
  const std::unordered_set<std::string> names(known.begin(), known.end());
  for (const std::string& name : core::json_values(text, segments.from, segments.to, "source_uuid")) {
    if (!names.contains(name)) return false;
  }
  return true;
}

bool ranges_are_ordered(std::string_view text, TextWindow segments) {
  const std::vector<std::uint64_t> firsts = core::json_uints(text, segments.from, segments.to, "first_display_frame");
  const std::vector<std::uint64_t> ends =
      core::json_uints(text, segments.from, segments.to, "end_display_frame_exclusive");
  if (firsts.empty() || firsts.size() != ends.size()) return false;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    if (firsts[i] >= ends[i]) return false;
  }
  return true;
}

// Stream checks of the segments' video streams against the streams of the
// first source; a source that is not named or does not open has none.
void check_video_streams(std::string_view text, TextWindow segments, const SourceProbes& probes,
                         ProjectStructureChecks& checks) {
  const std::string path = first_source_path(text);
  const std::optional<std::vector<std::int32_t>> types =
      path.empty() ? std::nullopt : probes.stream_types(path);
  const std::vector<std::uint64_t> streams = core::json_uints(text, segments.from, segments.to, "video_stream");
  if (!types || types->empty() || streams.empty()) return;
  checks.stream_bounds = true;
  checks.video_stream_types = true;
  for (const std::uint64_t stream : streams) {
    if (stream >= types->size()) {
      checks.stream_bounds = false;
      checks.video_stream_types = false;
    } else if ((*types)[stream] != 0) {
      checks.video_stream_types = false;
    }
  }
}

ProjectStructureChecks check_structure(std::string_view text, const SourceProbes& probes) {
  ProjectStructureChecks checks;
  checks.schema_present = contains(text, "\"schema\":\"project-v1\"");
  checks.sources_present = contains(text, "\"sources\":");
  checks.segments_present = contains(text, "\"segments\":");
  checks.source_fields_present = contains(text, "\"source_uuid\":\"") && contains(text, "\"canonical_path\":\"");
  checks.segment_fields_present = contains(text, "\"video_stream\":") && contains(text, "\"first_display_frame\":") &&
                                  contains(text, "\"end_display_frame_exclusive\":");
  const TextWindow segments = segments_window(text);
  checks.source_cross_reference = segments_name_known_sources(text, sources_window(text), segments);
  checks.range_ordering = ranges_are_ordered(text, segments);
  check_video_streams(text, segments, probes, checks);
  return checks;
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

bool ProjectStructureChecks::all() const {
  return schema_present && sources_present && segments_present && source_fields_present && segment_fields_present &&
         source_cross_reference && range_ordering && stream_bounds && video_stream_types;
}

SavedProjectSummary summarize_saved_project(const std::filesystem::path& project) {
  const std::optional<std::string> read = read_project(project);
  const std::string_view text = read ? std::string_view(*read) : std::string_view();
  SavedProjectSummary summary;
  summary.read = read.has_value();
  summary.audio_validation_status = project_string_field(text, "audio_validation_status");
  summary.audio_stream = project_token_field(text, "audio_stream");
  summary.audio_sample_rate = project_token_field(text, "audio_sample_rate");
  summary.audio_channels = project_token_field(text, "audio_channels");
  return summary;
}

SavedProjectValidation validate_saved_project(const std::filesystem::path& project, const SourceProbes& probes) {
  SavedProjectValidation validation;
  const std::string first = read_project(project).value_or(std::string());
  try {
    (void)saved_audio_adjustment(first);
  } catch (const std::exception&) {
    validation.outcome = SavedProjectValidation::Outcome::invalid_audio_adjustment;
    return validation;
  }
  if (!first_source_audio_matches(first, probes.audio_track)) {
    validation.outcome = SavedProjectValidation::Outcome::audio_mismatch;
    return validation;
  }
  const std::optional<std::string> second = read_project(project);
  validation.read = second.has_value();
  validation.checks = check_structure(second ? std::string_view(*second) : std::string_view(), probes);
  return validation;
}

bool saved_project_audio_matches(const std::filesystem::path& project, const AudioTrackProbe& probe) {
  return first_source_audio_matches(read_project(project).value_or(std::string()), probe);
}

bool update_saved_audio_status(const std::filesystem::path& project, std::string_view status) {
  // A link stays a link: the file it leads to is the project.
  std::filesystem::path target = project;
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(project, error))) {
    target = std::filesystem::canonical(project, error);
    if (error) return false;
  }
  const std::optional<std::string> text = read_project(target);
  if (!text) return false;
  const std::optional<std::string> updated = text_with_status(*text, status);
  return updated && platform::write_file_atomic(target, *updated);
}

}  // namespace veltrane::project
