#include "worker/project_check_modes.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "project/project_checks.h"
#include "worker/mode_output.h"
#include "worker/source_probes.h"

namespace veltrane::worker {

namespace {

void append_check(std::string& line, std::string_view name, bool value) {
  line += ",\"";
  line += name;
  line += "\":";
  core::append_json_bool(line, value);
}

// The sentence saying why a project was refused, as the line's last member.
void append_detail(std::string& line, const std::string& refusal) {
  if (!refusal.empty()) line += ",\"detail\":" + core::json_quote(refusal);
}

}  // namespace

int run_project_summary(const ModeOptions& options) {
  const project::SavedProjectSummary summary = project::summarize_saved_project(options.text("--project"));
  std::string line = "{\"schema\":\"worker-project-summary-v1\",\"status\":\"";
  line += status_word(summary.read());
  line += "\",\"audio_validation_status\":\"";
  line += summary.audio_validation_status;
  line += '"';
  const std::pair<std::string_view, const std::string&> tokens[] = {{"audio_stream", summary.audio_stream},
                                                                     {"audio_sample_rate", summary.audio_sample_rate},
                                                                     {"audio_channels", summary.audio_channels}};
  for (const auto& [key, token] : tokens) {
    line += ",\"";
    line += key;
    line += "\":";
    line += token.empty() ? std::string_view("null") : std::string_view(token);
  }
  append_detail(line, summary.refusal);
  line += '}';
  return print_mode_text(line, summary.read());
}

namespace {

// Why a project failed its structure checks, for the line's detail: the
// first check that failed, said of the project file.
std::string failed_check_sentence(const std::string& project, const project::ProjectStructureChecks& checks) {
  const std::pair<bool, std::string_view> sentences[] = {
      {checks.schema_present, "holds no \"project-v1\" schema"},
      {checks.sources_present, "lists no source"},
      {checks.segments_present, "keeps no segment"},
      {checks.source_fields_present, "lists no source"},
      {checks.segment_fields_present, "keeps no segment"},
      {checks.source_cross_reference, "has a segment naming a source it does not list"},
      {checks.range_ordering, "has a segment whose range is empty or reversed"},
      {checks.stream_bounds, "has a segment whose video stream its source does not have, or a source that cannot be read"},
      {checks.video_stream_types, "has a segment whose video stream is no video stream of its source"},
  };
  for (const auto& [passed, sentence] : sentences) {
    if (!passed) return "project " + project + " " + std::string(sentence);
  }
  return {};
}

}  // namespace

int run_validate_project(const ModeOptions& options) {
  using Outcome = project::SavedProjectValidation::Outcome;
  const std::string& path = options.text("--project");
  const project::SavedProjectValidation validation = project::validate_saved_project(path, media_source_probes());
  if (validation.outcome == Outcome::invalid_audio_adjustment) {
    return print_mode_text(
        "{\"schema\":\"worker-project-validation-v1\",\"status\":\"FAILED\","
        "\"error\":\"Invalid saved project audio adjustment\",\"detail\":" +
            core::json_quote("project " + path + " holds an audio adjustment outside its limits") + "}",
        false);
  }
  if (validation.outcome == Outcome::audio_mismatch) {
    return print_mode_text(
        "{\"schema\":\"worker-project-validation-v1\",\"status\":\"FAILED\",\"audio_metadata\":false,\"detail\":" +
            core::json_quote("project " + path + " saved audio facts that differ from its source's audio") + "}",
        false);
  }
  const project::ProjectStructureChecks& checks = validation.checks;
  std::string line = "{\"schema\":\"worker-project-validation-v1\",\"status\":\"";
  line += status_word(validation.passed());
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
  append_detail(line, validation.refusal.empty() ? failed_check_sentence(path, checks) : validation.refusal);
  line += '}';
  return print_mode_text(line, validation.passed());
}

int run_validate_project_audio(const ModeOptions& options) {
  const project::SavedAudioCheck check =
      project::check_saved_project_audio(options.text("--project"), media_source_probes());
  std::string line = "{\"schema\":\"worker-project-audio-validation-v1\",\"status\":\"";
  line += status_word(check.matches);
  line += "\",\"audio_metadata\":";
  core::append_json_bool(line, check.matches);
  append_detail(line, check.refusal);
  line += '}';
  return print_mode_text(line, check.matches);
}

int run_update_project_audio_validation(const ModeOptions& options) {
  const project::SavedStatusUpdate update =
      project::update_saved_audio_status(options.text("--project"), options.text("--status"));
  std::string line = "{\"schema\":\"worker-project-audio-status-v1\",\"status\":\"";
  line += status_word(update.written());
  line += '"';
  append_detail(line, update.refusal);
  line += '}';
  return print_mode_text(line, update.written());
}

}  // namespace veltrane::worker
