#include "project/project_checks.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/json_text.h"
#include "core/paths.h"
#include "project/frame_range_check.h"
#include "platform/files.h"

namespace veltrane::project {

namespace {

// Stream checks of the segments' video streams against the streams of the
// first source; a source that is not named or does not open has none.
void check_video_streams(const Project& project, const SourceProbes& probes, ProjectStructureChecks& checks) {
  const std::string path = first_source_path(project);
  const std::optional<std::vector<std::int32_t>> types = path.empty() ? std::nullopt : probes.stream_types(path);
  if (!types || types->empty() || project.segments.empty()) return;
  checks.stream_bounds = true;
  checks.video_stream_types = true;
  for (const KeptSegment& segment : project.segments) {
    if (segment.video_stream >= types->size()) {
      checks.stream_bounds = false;
      checks.video_stream_types = false;
    } else if ((*types)[segment.video_stream] != 0) {
      checks.video_stream_types = false;
    }
  }
}

// The first segment that is no range of the first source's frames; none when
// every one lies within them. A source that is not named or is gone is left
// to the stream checks, which fail it.
std::optional<std::string> segment_outside_source(const Project& project, const SourceProbes& probes) {
  const std::string path = first_source_path(project);
  if (path.empty() || !probes.frame_count || !core::is_regular_file_path(path)) return std::nullopt;
  const std::optional<std::uint64_t> frame_count = probes.frame_count(path);
  for (const KeptSegment& segment : project.segments) {
    if (auto refusal = frame_range_refusal("The project's segment", segment.first_display_frame,
                                           segment.end_display_frame_exclusive, frame_count))
      return refusal;
  }
  return std::nullopt;
}

ProjectStructureChecks check_structure(const Project& project, const SourceProbes& probes) {
  ProjectStructureChecks checks;
  // The project read whole, so its schema and lists are there.
  checks.schema_present = true;
  checks.sources_present = true;
  checks.segments_present = true;
  checks.source_fields_present = !project.sources.empty();
  checks.segment_fields_present = !project.segments.empty();
  std::unordered_set<std::string_view> known;
  for (const ProjectSource& source : project.sources) known.insert(source.source_uuid);
  checks.source_cross_reference =
      !known.empty() && std::all_of(project.segments.begin(), project.segments.end(),
                                    [&](const KeptSegment& segment) { return known.contains(segment.source_uuid); });
  checks.range_ordering =
      !project.segments.empty() &&
      std::all_of(project.segments.begin(), project.segments.end(), [](const KeptSegment& segment) {
        return segment.first_display_frame < segment.end_display_frame_exclusive;
      });
  check_video_streams(project, probes, checks);
  return checks;
}

// The text of a project that read whole, with its status replaced in place:
// the rest of the line stays as it was, and one line feed ends it. Empty when
// the member is not where a compact text holds it.
std::optional<std::string> text_with_status(std::string text, std::string_view status) {
  static constexpr std::string_view key = "\"audio_validation_status\":\"";
  while (!text.empty() && std::string_view(" \t\n\r").find(text.back()) != std::string_view::npos) text.pop_back();
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  // The old value ends at its closing quotation mark, past any escaped one.
  std::size_t end = at + key.size();
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= text.size()) return std::nullopt;
  std::string value(key);
  core::append_json_escaped(value, status);
  value += '"';
  text.replace(at, end + 1 - at, value);
  text += '\n';
  return text;
}

}  // namespace

bool ProjectStructureChecks::all() const {
  return schema_present && sources_present && segments_present && source_fields_present && segment_fields_present &&
         source_cross_reference && range_ordering && stream_bounds && video_stream_types;
}

SavedProjectSummary summarize_saved_project(const std::filesystem::path& project) {
  const SavedProject saved = read_saved_project(project);
  SavedProjectSummary summary;
  if (!saved.project) {
    summary.refusal = saved.refusal;
    return summary;
  }
  summary.audio_validation_status = core::json_escape(saved.project->audio_validation_status);
  if (!saved.project->sources.empty()) {
    const ProjectSource& source = saved.project->sources.front();
    core::append_json_unsigned(summary.audio_stream, source.audio_stream);
    core::append_json_integer(summary.audio_sample_rate, source.audio_sample_rate);
    core::append_json_integer(summary.audio_channels, source.audio_channels);
  }
  return summary;
}

SavedProjectValidation validate_saved_project(const std::filesystem::path& project, const SourceProbes& probes) {
  using Outcome = SavedProjectValidation::Outcome;
  SavedProjectValidation validation;
  const SavedProject saved = read_saved_project(project);
  if (!saved.project) {
    validation.outcome = Outcome::refused;
    validation.refusal = saved.refusal;
  } else if (!saved_audio_adjustment(*saved.project)) {
    validation.outcome = Outcome::invalid_audio_adjustment;
  } else if (!audio_metadata_matches(*saved.project, probes.audio_track)) {
    validation.outcome = Outcome::audio_mismatch;
  } else {
    validation.checks = check_structure(*saved.project, probes);
    // A segment past the source's last frame was cut from another file.
    if (std::optional<std::string> outside = segment_outside_source(*saved.project, probes)) {
      validation.checks.range_ordering = false;
      validation.refusal = std::move(*outside);
    }
  }
  return validation;
}

namespace {

// Why the project's first source cannot be checked against its saved facts:
// it is missing, not a regular file, or no media file. Empty when it opens as
// media, or when the project names no source file.
std::string unreadable_source(const std::filesystem::path& project_path, const Project& project,
                              const SourceProbes& probes) {
  const std::string path = first_source_path(project);
  if (path.empty()) return {};
  std::string fault = core::regular_file_fault(path);
  if (fault.empty()) {
    const auto types = probes.stream_types(path);
    if (types && !types->empty()) return {};
    fault = "does not open as media";
  }
  return "project " + project_path.string() + " names the source " + path + ", which " + fault +
         "; put the source back under that name or save the project again from its source";
}

}  // namespace

SavedAudioCheck check_saved_project_audio(const std::filesystem::path& project, const SourceProbes& probes) {
  const SavedProject saved = read_saved_project(project);
  SavedAudioCheck check;
  if (!saved.project) {
    check.refusal = saved.refusal;
  } else if (std::string unreadable = unreadable_source(project, *saved.project, probes); !unreadable.empty()) {
    check.refusal = std::move(unreadable);
  } else {
    check.matches = audio_metadata_matches(*saved.project, probes.audio_track);
  }
  return check;
}

SavedStatusUpdate update_saved_audio_status(const std::filesystem::path& project, std::string_view status) {
  // A link stays a link: the file it leads to is the project.
  std::filesystem::path target = project;
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(project, error))) {
    target = std::filesystem::canonical(project, error);
    if (error) return {"project file " + project.string() + " is a link that leads to no file"};
  }
  const SavedProject saved = read_saved_project(target);
  if (!saved.project) return {saved.refusal};
  const std::optional<std::string> updated = text_with_status(saved.text, status);
  // The new text must read whole as the old one did.
  if (!updated || !parse_project_text(*updated)) {
    return {"project file " + project.string() + " holds its status where it cannot be replaced in place"};
  }
  std::string why;
  if (!platform::write_file_atomic(target, *updated, &why)) {
    return {"project file " + project.string() + " could not be replaced" + (why.empty() ? "" : ": " + why)};
  }
  return {};
}

}  // namespace veltrane::project
