#include "worker/project_modes.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/report_members.h"
#include "core/paths.h"
#include "core/source_identity.h"
#include "project/source/source_project.h"
#include "media/export/edit_ranges.h"
#include "media/index/frame_count_check.h"
#include "media/index/source_session.h"
#include "project/frame_range_check.h"
#include "project/project_editor.h"
#include "project/render_plan.h"
#include "worker/mode_output.h"
#include "worker/option_lists.h"
#include "core/strict_numbers.h"

namespace veltrane::worker {

namespace {

void set_selection_bound(const std::string& value, std::optional<std::uint64_t>& bound) {
  if (value != "none") bound = core::checked_stoull(value);
}

// The optional settings of an edit project, as the pairs after the fixed
// options give them. Throws on a name the mode does not take or a malformed value.
project::source::EditProjectSettings read_edit_project_options(const std::vector<ModeOptions::Pair>& pairs,
                                                               std::size_t first_pair) {
  project::source::EditProjectSettings options;
  for (std::size_t i = first_pair; i < pairs.size(); ++i) {
    const std::string& name = pairs[i].name;
    const std::string& value = pairs[i].value;
    if (name == "--chapters") {
      append_unsigned_list(value, options.chapters);
    } else if (name == "--streams") {
      append_unsigned_list(value, options.streams);
    } else if (name == "--scene-mode") {
      options.scene_mode = value == "1";
    } else if (name == "--audio-offset-ms") {
      options.audio_offset_ms = core::checked_stoll(value);
    } else if (name == "--selection-start") {
      set_selection_bound(value, options.selection_start);
    } else if (name == "--selection-end") {
      set_selection_bound(value, options.selection_end);
    } else if (name == "--output-profile") {
      options.output_profile_id = value;
    } else if (name == "--audio-adjustment-enabled") {
      options.audio_adjustment_enabled = parse_switch(value);
    } else if (name == "--audio-gain-db") {
      options.audio_gain_db = core::checked_double(value);
    } else if (name == "--audio-output-codec") {
      options.audio_output_codec = value;
    } else {
      throw std::invalid_argument("unknown option");
    }
  }
  return options;
}

// Why [first, end) is no range of the `counted` frames of the session's
// source; none when it lies within them. A source whose frames could not be
// counted is refused for the cut that keeps them from being counted (a file
// cut short of its index, or before its first picture) where its open tells.
std::optional<std::string> range_outside_counted(const media::index::SourceSession& session, std::uint64_t first,
                                                 std::uint64_t end, std::optional<std::uint64_t> counted) {
  std::optional<std::string> refusal = project::frame_range_refusal("The frame range", first, end, counted);
  if (!refusal || counted || first >= end) return refusal;
  if (std::optional<std::string> uncounted = media::index::cut_source_refusal(session)) return uncounted;
  return refusal;
}

std::optional<std::string> range_outside_input(const media::index::SourceSession& session, std::uint64_t first,
                                               std::uint64_t end) {
  return range_outside_counted(session, first, end, media::index::session_frame_count(session));
}

// The failed line of a project writer, with its reason.
int print_failed(std::string_view schema, std::string_view reason) {
  return print_mode_text("{\"schema\":\"" + std::string(schema) + "\",\"status\":\"FAILED\",\"reason\":" +
                             core::json_quote(reason) + '}',
                         false);
}

// The failed line of a project writer whose source changed while it was read:
// its numbers would be of another file.
int source_changed(std::string_view schema) { return print_failed(schema, media::index::kSourceChanged); }

// The failed line refusing a request for `reason`, unless the source changed
// while it was read: the refusal would then be of another file.
int refuse(std::string_view schema, const media::index::SourceSession& session, std::string_view reason) {
  if (!media::index::source_unchanged(session)) return source_changed(schema);
  return print_failed(schema, reason);
}

}  // namespace

int run_save_project(const ModeOptions& options) {
  constexpr std::string_view schema = "worker-project-save-v1";
  const std::filesystem::path input = options.path("--input");
  // Held from before the identity's first read to the save: the project's
  // uuid, frame count and audio facts are all of the file opened here.
  const media::index::SourceSession session = media::index::open_source_session(input);
  const core::SourceIdentity identity = media::index::session_identity(session);
  const std::uint64_t first_frame = options.count("--first-frame");
  const std::uint64_t end_frame = options.count("--end-frame");
  if (const std::optional<std::string> outside = range_outside_input(session, first_frame, end_frame)) {
    return refuse(schema, session, *outside);
  }
  project::Project project = project::source::one_segment_project(
      identity, input, project::source::SourceAudio::primary_track, first_frame, end_frame);
  project.journal_path = options.text("--journal");
  if (!media::index::source_unchanged(session)) return source_changed(schema);
  std::string refusal;
  if (!project::ProjectEditor(std::move(project)).save_atomic(options.path("--project"), &refusal)) {
    return print_failed(schema, refusal);
  }
  return print_mode_text("{\"schema\":\"worker-project-save-v1\",\"status\":\"PASSED\"}", true);
}

int run_save_edit_project(const ModeOptions& mode_options) {
  constexpr std::string_view schema = "worker-edit-project-save-v1";
  std::uint64_t frame_count = 0;
  std::vector<media::exporting::FrameRange> cuts;
  project::source::EditProjectSettings options;
  try {
    frame_count = mode_options.count("--frame-count");
    append_cut_list(mode_options.text("--cuts"), cuts);
    // The five fixed pairs come first; the optional ones follow in any order.
    options = read_edit_project_options(mode_options.pairs(), 5);
  } catch (const std::exception&) {
    return 2;
  }
  refuse_empty_cuts(cuts);
  if (!project::valid_project_audio_adjustment(options.audio_gain_db, options.audio_output_codec)) return 2;
  if (options.selection_start && *options.selection_start >= frame_count) return 2;
  if (options.selection_end && *options.selection_end > frame_count) return 2;

  // The cuts are frame numbers of this source: a project saved with another
  // count would keep frames that are not there, or lose the last ones.
  const media::index::SourceSession session = media::index::open_source_session(mode_options.path("--input"));
  // A source whose frames cannot be counted has none to keep (a name that is
  // no regular file is the save's own refusal).
  const std::optional<std::uint64_t> counted = media::index::session_frame_count(session);
  std::optional<std::string> refused;
  if (!counted && core::is_regular_file_path(mode_options.path("--input"))) {
    refused = range_outside_counted(session, 0, frame_count, counted);
  } else if (counted && *counted != frame_count) {
    refused = media::index::frame_count_mismatch(frame_count, *counted);
  }
  if (refused) return refuse(schema, session, *refused);
  const std::vector<media::exporting::FrameRange> kept = media::exporting::kept_ranges_for_edits(frame_count, cuts);
  if (kept.empty()) return print_failed(schema, "project has no kept frames");

  options.journal_path = mode_options.text("--journal");
  std::string refusal;
  const project::source::EditProjectSave save =
      project::source::save_edit_project(media::index::session_identity(session), mode_options.path("--input"),
                                         mode_options.path("--project"), kept, options,
                                         [&session] { return media::index::source_unchanged(session); }, &refusal);
  if (save == project::source::EditProjectSave::source_changed) return source_changed(schema);
  if (save == project::source::EditProjectSave::project_is_a_source) {
    return print_failed(schema, "project path is its source file");
  }
  const bool saved = save == project::source::EditProjectSave::saved;

  std::string line = "{\"schema\":\"worker-edit-project-save-v1\",\"status\":\"";
  line += status_word(saved);
  line += "\",\"kept_segments\":";
  core::append_json_unsigned(line, kept.size());
  line += ",\"selected_streams\":";
  core::append_json_unsigned(line, options.streams.size());
  line += ",\"chapter_markers\":";
  core::append_json_unsigned(line, options.chapters.size());
  if (!saved) core::append_string_member(line, ',', "reason", refusal);
  line += '}';
  return print_mode_text(line, saved);
}

int run_plan(const ModeOptions& options) {
  try {
    const std::filesystem::path input = options.path("--input");
    const media::index::SourceSession session = media::index::open_source_session(input);
    const core::SourceIdentity identity = media::index::session_identity(session);
    const std::uint64_t first_frame = options.count("--first-frame");
    const std::uint64_t end_frame = options.count("--end-frame");
    // An empty or reversed range plans nothing, which is its answer; a range
    // the source cannot hold is refused.
    if (first_frame < end_frame) {
      if (const std::optional<std::string> outside = range_outside_input(session, first_frame, end_frame)) {
        throw std::runtime_error(*outside);
      }
    }
    const project::Project project = project::source::one_segment_project(
        identity, input, project::source::SourceAudio::primary_track, first_frame, end_frame);
    return print_mode_text(
        project::RenderPlan::from_project(project).to_json(project::source::plan_dependency_versions()), true);
  } catch (const std::exception& error) {
    std::string line = "{\"schema\":\"worker-plan-error-v1\",\"error\":\"";
    core::append_json_escaped(line, error.what());
    line += "\"}";
    return print_mode_text(line, false);
  }
}

}  // namespace veltrane::worker
