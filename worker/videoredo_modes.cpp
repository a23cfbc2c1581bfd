#include "worker/videoredo_modes.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/source_identity.h"
#include "media/probe/container_probe.h"
#include "project/source/source_project.h"
#include "platform/files.h"
#include "project/project_editor.h"
#include "project/videoredo_batch.h"
#include "project/videoredo_project.h"
#include "worker/mode_output.h"
#include "worker/project_reading.h"
#include "worker/project_source.h"
#include "worker/request_readers.h"
#include "worker/source_frame_map.h"

namespace veltrane::worker {

namespace {

constexpr std::string_view source_unavailable = "source file is unavailable";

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
  const std::vector<std::uint64_t> streams = json_uints(probe, 0, probe.size(), "index");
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
std::vector<media::FrameRange> saved_kept_ranges(std::string_view text, std::uint64_t frame_count) {
  const TextWindow segments = segments_window(text);
  const std::vector<std::uint64_t> firsts = json_uints(text, segments.from, segments.to, "first_display_frame");
  const std::vector<std::uint64_t> ends = json_uints(text, segments.from, segments.to, "end_display_frame_exclusive");
  std::vector<media::FrameRange> kept;
  for (std::size_t i = 0; i < std::min(firsts.size(), ends.size()); ++i) {
    if (firsts[i] < ends[i] && ends[i] <= frame_count) kept.emplace_back(firsts[i], ends[i]);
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
  const SourceFrameMap map = source_frame_map(source, true);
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
  const std::string project_path = options.text("--output");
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
  const std::string text = platform::read_regular_file(options.path("--project"), project_file_limit).value_or("");
  const std::string path = decoded_project_path(project_string_field(text, "canonical_path"));
  if (path.empty() || !core::is_regular_file_path(path)) return print_refusal(schema, source_unavailable);
  try {
    if (saved_audio_adjustment(text).enabled) {
      return print_refusal(schema,
                           "Project audio adjustments cannot be preserved in a VideoReDo project. Save a native "
                           "Veltranium project or disable Adjust Audio before exporting this project.");
    }
  } catch (const std::exception&) {
    return print_refusal(schema, "Invalid saved project audio adjustment");
  }
  const SourceFrameMap map = source_frame_map(path, false);
  if (!map.usable()) return exit_not_passed;
  const std::vector<media::FrameRange> kept = saved_kept_ranges(text, map.frame_count);
  if (kept.empty()) return exit_not_passed;

  // Scene mode lists the kept scenes; cut mode lists what lies between them.
  const bool scene_mode = json_bool(text, "scene_mode", false);
  const std::vector<media::FrameRange> selections =
      scene_mode ? kept : media::kept_ranges_for_edits(map.frame_count, kept);

  core::VideoReDoProject videoredo;
  videoredo.filename = path;
  videoredo.description = "Exported by Veltranium";
  videoredo.duration = map.microseconds_of(map.frame_count);
  videoredo.sync_adjustment = json_int(text, "audio_offset_ms", 0);
  videoredo.cut_mode = !scene_mode;
  for (const media::FrameRange& range : selections) {
    videoredo.cuts.push_back({map.microseconds_of(range.first), map.microseconds_of(range.second)});
  }
  for (const std::uint64_t frame : json_uint_array(text, "chapter_markers", 0, text.size())) {
    if (frame < map.frame_count) videoredo.chapter_markers.push_back(map.microseconds_of(frame));
  }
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
