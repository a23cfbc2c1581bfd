#include "project/source/source_project.h"

#include <optional>
#include <string>

#include "media/probe/stream_inventory.h"
#include "media/foundation/ffmpeg/library_versions.h"

namespace veltrane::media {

core::ProjectSource project_source(const core::SourceIdentity& identity, const std::filesystem::path& input,
                                   SourceAudio audio) {
  core::ProjectSource source;
  source.source_uuid = identity.source_uuid;
  source.canonical_path = identity.canonical_path;
  if (audio == SourceAudio::none) return source;
  if (const std::optional<PrimaryAudioTrack> track = primary_audio_track(input)) {
    source.audio_stream = track->stream_index;
    source.audio_time_base_num = track->time_base_num;
    source.audio_time_base_den = track->time_base_den;
    source.audio_sample_rate = track->sample_rate;
    source.audio_channels = track->channels;
  }
  return source;
}

core::Project one_segment_project(const core::SourceIdentity& identity, const std::filesystem::path& input,
                                  SourceAudio audio, std::uint64_t first_frame, std::uint64_t end_frame) {
  core::Project project;
  project.sources.push_back(project_source(identity, input, audio));
  project.segments.push_back({identity.source_uuid, 0, first_frame, end_frame});
  return project;
}

core::PlanDependencyVersions plan_dependency_versions() {
  return {std::string(veltrane_version()), std::string(ffmpeg_version()), std::string(x265_version())};
}

}  // namespace veltrane::media
