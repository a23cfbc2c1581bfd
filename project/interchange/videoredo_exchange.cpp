#include "project/interchange/videoredo_exchange.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/source_identity.h"
#include "media/export/edit_ranges.h"
#include "media/index/source_session.h"
#include "media/probe/stream_inventory.h"
#include "project/frame_range_check.h"
#include "project/interchange/source_frame_map.h"
#include "project/project_editor.h"
#include "project/project_reading.h"
#include "project/source/source_project.h"
#include "project/videoredo_batch.h"
#include "project/videoredo_project.h"

namespace veltrane::project::interchange {

namespace {

constexpr std::string_view source_unavailable = "source file is unavailable";

// Whether `output` is, under any name, one of the files the exchange reads.
bool replaces_an_input(const std::filesystem::path& output, std::initializer_list<std::filesystem::path> inputs) {
  return std::any_of(inputs.begin(), inputs.end(),
                     [&](const std::filesystem::path& input) { return core::same_file_path(output, input); });
}

// The native project of an imported VideoReDo project: one source with every
// stream of the file, one segment per kept range, the markers as chapters.
Project imported_project(const media::index::SourceSession& session, const std::filesystem::path& project_path,
                         const std::vector<media::exporting::FrameRange>& kept, std::vector<std::uint64_t> chapters,
                         const VideoReDoProject& videoredo) {
  const std::filesystem::path& source = session.path;
  media::probe::ListedStreams listed = media::probe::listed_streams(source);
  const core::SourceIdentity identity = media::index::session_identity(session);

  Project project;
  project.journal_path = project_path.string() + ".journal";
  project.sources.push_back(source::project_source(identity, source));
  project.sources.back().selected_streams = std::move(listed.streams);
  for (const media::exporting::FrameRange& range : kept) {
    project.segments.push_back({identity.source_uuid, listed.video_stream, range.first, range.second});
  }
  project.chapter_markers = std::move(chapters);
  project.scene_mode = !videoredo.cut_mode;
  project.audio_offset_ms = videoredo.sync_adjustment;
  return project;
}

}  // namespace

VideoReDoImport import_videoredo_project(const std::filesystem::path& videoredo_path,
                                         const std::filesystem::path& project_path) {
  const auto refused = [](std::string_view message) { return VideoReDoImport{std::string(message), {}}; };
  std::string error;
  std::string detail;
  const std::optional<VideoReDoProject> videoredo = read_videoredo_project(videoredo_path, &error, &detail);
  if (!videoredo) {
    VideoReDoImport refusal = refused(error.empty() ? source_unavailable : std::string_view(error));
    refusal.detail = std::move(detail);
    return refusal;
  }
  const std::filesystem::path source(videoredo->filename);
  if (!core::is_regular_file_path(source)) return refused(source_unavailable);
  if (!volume_is_unchanged(videoredo->audio_volume_adjust)) {
    return refused(
        "VideoReDo AudioVolumeAdjust cannot be safely imported. Reset it in VideoReDo, then apply the desired gain "
        "with Veltranium Adjust Audio.");
  }
  if (replaces_an_input(project_path, {videoredo_path, source})) return refused(output_replaces_an_input);
  // Held from before the frame map's first read to the save: the frames the
  // times become, the identity and the streams are all of one file.
  const media::index::SourceSession session = media::index::open_source_session(source);
  const SourceFrameMap map = source_frame_map(session);
  if (!map.usable()) {
    if (!media::index::source_unchanged(session)) return refused(media::index::source_change_reason(session));
    return refused("source frame index is unavailable");
  }

  // No cut keeps the whole source in either mode; cuts remove their ranges,
  // scenes are the ranges kept.
  const std::vector<media::exporting::FrameRange> ranges = normalized_cut_ranges(map, videoredo->cuts);
  std::vector<media::exporting::FrameRange> kept;
  if (ranges.empty()) {
    kept = {{0, map.frame_count}};
  } else if (videoredo->cut_mode) {
    kept = media::exporting::kept_ranges_for_edits(map.frame_count, ranges);
    if (kept.empty()) return refused("project removes every frame");
  } else {
    kept = ranges;
  }
  std::vector<std::uint64_t> chapters = marker_frames(map, *videoredo);

  VideoReDoImport result;
  result.kept_segments = kept.size();
  result.chapter_markers = chapters.size();
  Project imported = imported_project(session, project_path, kept, std::move(chapters), *videoredo);
  if (!media::index::source_unchanged(session)) return refused(media::index::source_change_reason(session));
  result.saved = ProjectEditor(std::move(imported)).save_atomic(project_path, &result.detail);
  return result;
}

VideoReDoExport export_videoredo_project(const std::filesystem::path& project_path,
                                         const std::filesystem::path& videoredo_path) {
  const auto refused = [](std::string_view message, std::string_view detail = {}) {
    VideoReDoExport refusal;
    refusal.refusal = std::string(message);
    refusal.detail = detail;
    return refusal;
  };
  SavedEdit saved = read_saved_edit(project_path);
  // A project that does not read whole names no source; the detail says why.
  if (!saved.refusal.empty()) return refused(source_unavailable, saved.refusal);
  const std::string& path = saved.source_path;
  if (path.empty()) return refused(source_unavailable, "project " + project_path.string() + " names no source");
  if (const std::string fault = core::regular_file_fault(path); !fault.empty())
    return refused(source_unavailable, "source " + path + " " + fault);
  if (replaces_an_input(videoredo_path, {project_path, path})) return refused(output_replaces_an_input);
  if (!saved.audio_adjustment) return refused("Invalid saved project audio adjustment");
  if (saved.audio_adjustment->enabled) {
    return refused(
        "Project audio adjustments cannot be preserved in a VideoReDo project. Save a native Veltranium project or "
        "disable Adjust Audio before exporting this project.");
  }
  VideoReDoExport result;
  // Held from before the frame map's first read to the write: the times
  // written are of the frames of the file opened here.
  const media::index::SourceSession session = media::index::open_source_session(path);
  const SourceFrameMap map = source_frame_map(session);
  if (!media::index::source_unchanged(session)) return refused(media::index::source_change_reason(session));
  // A segment outside the source's frames would become a cut list that
  // removes what the project kept.
  const std::optional<std::uint64_t> counted = map.usable() ? std::optional(map.frame_count) : std::nullopt;
  if (const std::optional<std::string> outside = segments_refusal(saved.segments, counted)) return refused(*outside);
  const std::vector<media::exporting::FrameRange> kept(saved.segments.begin(), saved.segments.end());
  if (!map.usable() || kept.empty()) {
    result.nothing_to_export = true;
    return result;
  }

  // Scene mode lists the kept scenes; cut mode lists what lies between them.
  const std::vector<media::exporting::FrameRange> selections =
      saved.scene_mode ? kept : media::exporting::kept_ranges_for_edits(map.frame_count, kept);

  VideoReDoProject videoredo;
  videoredo.filename = path;
  videoredo.description = "Exported by Veltranium";
  videoredo.duration = map.microseconds_of(map.frame_count);
  videoredo.sync_adjustment = saved.audio_offset_ms;
  videoredo.cut_mode = !saved.scene_mode;
  for (const media::exporting::FrameRange& range : selections) {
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
  if (!media::index::source_unchanged(session)) return refused(media::index::source_change_reason(session));
  result.written = write_videoredo_project(videoredo_path, videoredo, &error);
  result.selections = selections.size();
  result.chapter_markers = videoredo.chapter_markers.size();
  return result;
}

VideoReDoBatchCreation create_videoredo_batch(const std::filesystem::path& videoredo_path,
                                              const std::filesystem::path& batch_path, const std::string& output) {
  std::string error;
  std::string detail;
  std::optional<VideoReDoProject> videoredo = read_videoredo_project(videoredo_path, &error, &detail);
  if (!videoredo) return {std::move(error), std::move(detail)};
  if (replaces_an_input(batch_path, {videoredo_path, videoredo->filename})) {
    return {std::string(output_replaces_an_input), {}};
  }

  VideoReDoBatchProject batch;
  batch.project = std::move(*videoredo);
  // The batch is run by the outside editor, which takes Windows separators.
  batch.output_file = output;
  std::replace(batch.output_file.begin(), batch.output_file.end(), '/', '\\');
  const VideoReDoOutputProfile profile = output_profile_for(output);
  batch.output_profile_id = profile.id;
  batch.output_profile_name = profile.name;
  batch.file_type = profile.file_type;
  VideoReDoBatchCreation result;
  result.written = write_videoredo_batch_project(batch_path, batch, &error);
  if (!result.written) {
    // The writer's word, and the sentence naming the batch file and the cause
    // a user can mend.
    result.refusal = error;
    result.detail = "batch file " + batch_path.string() + " could not be written: " + batch_write_cause(batch_path);
  }
  return result;
}

}  // namespace veltrane::project::interchange
