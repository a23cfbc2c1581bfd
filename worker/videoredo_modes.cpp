#include "worker/videoredo_modes.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/loose_json_readers.h"
#include "core/paths.h"
#include "core/source_identity.h"
#include "media/probe/container_probe.h"
#include "project/project_editor.h"
#include "project/project_reading.h"
#include "project/source/source_project.h"
#include "project/videoredo_batch.h"
#include "project/videoredo_project.h"
#include "worker/mode_output.h"
#include "worker/project_source.h"
#include "worker/source_frame_map.h"

namespace veltrane::worker {

namespace {

constexpr std::string_view source_unavailable = "source file is unavailable";
constexpr std::string_view replaces_input = "output is the same file as an input";

// Whether `output` is, under any name, one of the files the mode reads.
bool replaces_an_input(const std::filesystem::path& output, std::initializer_list<std::filesystem::path> inputs) {
  for (const std::filesystem::path& input : inputs) {
    if (core::same_file_path(output, input)) return true;
  }
  return false;
}

int print_refusal(std::string_view schema, std::string_view message) {
  std::string line = "{\"schema\":\"";
  line += schema;
  line += "\",\"status\":\"FAILED\",\"error\":\"";
  core::append_json_escaped(line, message);
  line += "\"}";
  return print_mode_text(line, false);
}

// The native project of an imported VideoReDo project: one source with every
// probed stream, one segment per kept range, the markers as chapters.
core::Project imported_project(const std::filesystem::path& source, const std::string& project_path,
                               const std::vector<media::FrameRange>& kept, std::vector<std::uint64_t> chapters,
                               const core::VideoReDoProject& videoredo) {
  const std::string probe = media::probe_container(source);
  const std::vector<std::uint64_t> streams = core::json_uints(probe, 0, probe.size(), "index");
  const std::uint64_t video_stream = video_stream_in_probe(probe, streams);
  const core::SourceIdentity identity = core::SourceIdentity::from_file(source);

  core::Project project;
  project.journal_path = project_path + ".journal";
  project.sources.push_back(media::project_source(identity, source));
  project.sources.back().selected_streams = streams;
  for (const media::FrameRange& range : kept) {
    project.segments.push_back({identity.source_uuid, video_stream, range.first, range.second});
  }
  project.chapter_markers = std::move(chapters);
  project.scene_mode = !videoredo.cut_mode;
  project.audio_offset_ms = videoredo.sync_adjustment;
  return project;
}

// The kept ranges a saved project names for its frames: pairs inside
// [0, frame_count) with first below end, in file order.
std::vector<media::FrameRange> saved_kept_ranges(const core::SavedEdit& edit, std::uint64_t frame_count) {
  std::vector<media::FrameRange> kept;
  for (const auto& [first, end] : edit.segments) {
    if (first < end && end <= frame_count) kept.emplace_back(first, end);
  }
  return kept;
}

}  // namespace

int run_import_videoredo_project(const ModeOptions& options) {
  constexpr std::string_view schema = "worker-videoredo-import-v1";
  std::string error;
  const std::optional<core::VideoReDoProject> videoredo = core::read_videoredo_project(options.path("--project"), &error);
  if (!videoredo) return print_refusal(schema, error.empty() ? source_unavailable : std::string_view(error));
  const std::filesystem::path source(videoredo->filename);
  if (!core::is_regular_file_path(source)) return print_refusal(schema, source_unavailable);
  if (!volume_is_unchanged(videoredo->audio_volume_adjust)) {
    return print_refusal(schema,
                         "VideoReDo AudioVolumeAdjust cannot be safely imported. Reset it in VideoReDo, then apply the "
                         "desired gain with Veltranium Adjust Audio.");
  }
  const std::string project_path = options.text("--output");
  if (replaces_an_input(project_path, {options.path("--project"), source})) {
    return print_refusal(schema, replaces_input);
  }
  const SourceFrameMap map = source_frame_map(source);
  if (!map.usable()) return print_refusal(schema, "source frame index is unavailable");

  const std::vector<media::FrameRange> ranges = normalized_cut_ranges(map, videoredo->cuts);
  std::vector<media::FrameRange> kept;
  if (ranges.empty()) {
    kept = {{0, map.frame_count}};
  } else if (videoredo->cut_mode) {
    kept = media::kept_ranges_for_edits(map.frame_count, ranges);
    if (kept.empty()) return print_refusal(schema, "project removes every frame");
  } else {
    kept = ranges;
  }
  const std::vector<std::uint64_t> chapters = marker_frames(map, *videoredo);
  const bool saved = core::ProjectEditor(imported_project(source, project_path, kept, chapters, *videoredo))
                         .save_atomic(project_path);

  std::string line = "{\"schema\":\"worker-videoredo-import-v1\",\"status\":\"";
  line += status_word(saved);
  line += "\",\"kept_segments\":";
  core::append_json_unsigned(line, kept.size());
  line += ",\"chapter_markers\":";
  core::append_json_unsigned(line, chapters.size());
  line += '}';
  return print_mode_text(line, saved);
}

int run_export_videoredo_project(const ModeOptions& options) {
  constexpr std::string_view schema = "worker-videoredo-export-v1";
  core::SavedEdit saved = core::read_saved_edit(options.path("--project"));
  const std::string& path = saved.source_path;
  if (path.empty() || !core::is_regular_file_path(path)) return print_refusal(schema, source_unavailable);
  if (replaces_an_input(options.path("--output"), {options.path("--project"), path})) {
    return print_refusal(schema, replaces_input);
  }
  if (!saved.audio_adjustment) return print_refusal(schema, "Invalid saved project audio adjustment");
  if (saved.audio_adjustment->enabled) {
    return print_refusal(schema,
                         "Project audio adjustments cannot be preserved in a VideoReDo project. Save a native "
                         "Veltranium project or disable Adjust Audio before exporting this project.");
  }
  const SourceFrameMap map = source_frame_map(path);
  if (!map.usable()) return exit_not_passed;
  const std::vector<media::FrameRange> kept = saved_kept_ranges(saved, map.frame_count);
  if (kept.empty()) return exit_not_passed;

  // Scene mode lists the kept scenes; cut mode lists what lies between them.
  const std::vector<media::FrameRange> selections =
      saved.scene_mode ? kept : media::kept_ranges_for_edits(map.frame_count, kept);

  core::VideoReDoProject videoredo;
  videoredo.filename = path;
  videoredo.description = "Exported by Veltranium";
  videoredo.duration = map.microseconds_of(map.frame_count);
  videoredo.sync_adjustment = saved.audio_offset_ms;
  videoredo.cut_mode = !saved.scene_mode;
  for (const media::FrameRange& range : selections) {
    videoredo.cuts.push_back({map.microseconds_of(range.first), map.microseconds_of(range.second)});
  }
  // The frames become times in place: a long marker list is held once.
  std::vector<std::uint64_t>& markers = saved.chapter_markers;
  std::size_t marker_count = 0;
  for (const std::uint64_t frame : markers) {
    if (frame < map.frame_count) markers[marker_count++] = map.microseconds_of(frame);
  }
  markers.resize(marker_count);
  videoredo.chapter_markers = std::move(markers);
  std::string error;
  const bool written = core::write_videoredo_project(options.path("--output"), videoredo, &error);

  std::string line = "{\"schema\":\"worker-videoredo-export-v1\",\"status\":\"";
  line += status_word(written);
  line += "\",\"selections\":";
  core::append_json_unsigned(line, selections.size());
  line += ",\"chapter_markers\":";
  core::append_json_unsigned(line, videoredo.chapter_markers.size());
  line += '}';
  return print_mode_text(line, written);
}

int run_create_videoredo_batch(const ModeOptions& options) {
  std::string error;
  std::optional<core::VideoReDoProject> videoredo = core::read_videoredo_project(options.path("--project"), &error);
  if (!videoredo) return print_refusal("worker-videoredo-batch-create-v1", error);
  if (replaces_an_input(options.path("--batch"), {options.path("--project"), videoredo->filename})) {
    return print_refusal("worker-videoredo-batch-create-v1", replaces_input);
  }

  core::VideoReDoBatchProject batch;
  batch.project = std::move(*videoredo);
  const std::string output = options.text("--output");
  // The batch is run by the outside editor, which takes Windows separators.
  batch.output_file = output;
  std::replace(batch.output_file.begin(), batch.output_file.end(), '/', '\\');
  const VideoReDoOutputProfile profile = output_profile_for(output);
  batch.output_profile_id = profile.id;
  batch.output_profile_name = profile.name;
  batch.file_type = profile.file_type;
  const bool written = core::write_videoredo_batch_project(options.path("--batch"), batch, &error);

  std::string line = "{\"schema\":\"worker-videoredo-batch-create-v1\",\"status\":\"";
  line += status_word(written);
  line += "\"}";
  return print_mode_text(line, written);
}

}  // namespace veltrane::worker
