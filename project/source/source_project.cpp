/*
 * Builds projects around one identified source and saves two kinds of them: a scan with its
 * markers and an edit with its settings. Both savers fill a Project, with project_source taking
 * the audio facts from the input, then ask `unchanged`, and only then let ProjectEditor write. The
 * caller supplies the identity separately from the input path, so the two must describe the same
 * file.
 */
#include "project/source/source_project.h"

#include <optional>
#include <string>

#include "media/probe/stream_inventory.h"
#include "media/foundation/ffmpeg/library_versions.h"
#include "project/project_editor.h"

namespace veltrane::project::source {

ProjectSource project_source(const core::SourceIdentity& identity, const std::filesystem::path& input,
                             SourceAudio audio) {
  ProjectSource source;
  source.source_uuid = identity.source_uuid;
  source.canonical_path = identity.canonical_path;
  // Returns before the probe, so the audio fields keep their defaults, just as they do when the
  // probe finds no track.
  if (audio == SourceAudio::none) return source;
  if (const std::optional<media::probe::PrimaryAudioTrack> track = media::probe::primary_audio_track(input)) {
    source.audio_stream = track->stream_index;
    source.audio_time_base_num = track->time_base_num;
    source.audio_time_base_den = track->time_base_den;
    source.audio_sample_rate = track->sample_rate;
    source.audio_channels = track->channels;
  }
  return source;
}

Project one_segment_project(const core::SourceIdentity& identity, const std::filesystem::path& input, SourceAudio audio,
                            std::uint64_t first_frame, std::uint64_t end_frame) {
  Project project;
  project.sources.push_back(project_source(identity, input, audio));
  // The 0 is the video stream; the range is stored as given, and nothing here checks it.
  project.segments.push_back({identity.source_uuid, 0, first_frame, end_frame});
  return project;
}

EditProjectSave save_ad_marker_project(const AdMarkerScan& scan, const std::filesystem::path& project_path,
                                       const SourceUnchanged& unchanged, std::string* refusal) {
  Project project;
  project.sources.push_back(project_source(scan.identity, scan.input));
  // The frame count serves directly as the exclusive end: 1000 frames give [0, 1000), whose last
  // frame is 999.
  project.segments.push_back(
      {scan.identity.source_uuid, scan.video ? scan.video->index : 0, 0, scan.frame_count});
  project.chapter_markers = scan.markers;
  project.journal_path = scan.journal_path;
  // Asked after project_source has probed the input, so a change during that read is caught as
  // well. Asking earlier would leave the read uncovered.
  if (!unchanged()) return EditProjectSave::source_changed;
  return ProjectEditor(std::move(project)).save_atomic(project_path, refusal) ? EditProjectSave::saved
                                                                              : EditProjectSave::not_saved;
}

EditProjectSave save_edit_project(const core::SourceIdentity& identity, const std::filesystem::path& input,
                                  const std::filesystem::path& project_path,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& kept,
                                  const EditProjectSettings& settings, const SourceUnchanged& unchanged,
                                  std::string* refusal) {
  Project project;
  project.journal_path = settings.journal_path;
  project.sources.push_back(project_source(identity, input));
  project.sources.back().selected_streams = settings.streams;
  // Looked up once, because all segments of the edit share the stream. It also has to stay ahead
  // of the `unchanged` call, since it takes the input path.
  const std::uint64_t video_stream = media::probe::listed_video_stream(input, settings.streams);
  project.segments.reserve(kept.size());
  // Ranges keep the order of `kept`: [0, 100) and [250, 400) become two segments in that order,
  // without sorting or merging.
  for (const auto& [first, end] : kept) project.segments.push_back({identity.source_uuid, video_stream, first, end});
  project.chapter_markers = settings.chapters;
  project.scene_mode = settings.scene_mode;
  project.audio_offset_ms = settings.audio_offset_ms;
  project.selection_start = settings.selection_start;
  project.selection_end = settings.selection_end;
  project.output_profile_id = settings.output_profile_id;
  project.audio_adjustment_enabled = settings.audio_adjustment_enabled;
  project.audio_gain_db = settings.audio_gain_db;
  project.audio_output_codec = settings.audio_output_codec;
  const ProjectEditor editor(std::move(project));
  // Tested before `unchanged` and before the write, so a project path that names the source is
  // refused while the source is still intact. When both refusals apply, this one is reported.
  if (editor.targets_a_source(project_path)) return EditProjectSave::project_is_a_source;
  if (!unchanged()) return EditProjectSave::source_changed;
  return editor.save_atomic(project_path, refusal) ? EditProjectSave::saved : EditProjectSave::not_saved;
}

PlanDependencyVersions plan_dependency_versions() {
  // Filled by position, so the order must follow the fields of PlanDependencyVersions; all are
  // strings, and a swap would still compile.
  return {std::string(media::ffmpeg::veltrane_version()), std::string(media::ffmpeg::ffmpeg_version()),
          std::string(media::ffmpeg::x265_version())};
}

}  // namespace veltrane::project::source
