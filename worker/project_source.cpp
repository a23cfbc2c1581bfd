#include "worker/project_source.h"

#include <optional>
#include <string>

#include "core/json_text.h"
#include "media/analysis/container_probe.h"
#include "media/analysis/stream_inventory.h"

namespace veltrane::worker {

core::ProjectSource project_source(const core::SourceIdentity& identity, const std::filesystem::path& input) {
  core::ProjectSource source;
  source.source_uuid = identity.source_uuid;
  source.canonical_path = identity.canonical_path;
  if (const std::optional<media::PrimaryAudioTrack> track = media::primary_audio_track(input)) {
    source.audio_stream = track->stream_index;
    source.audio_time_base_num = track->time_base_num;
    source.audio_time_base_den = track->time_base_den;
    source.audio_sample_rate = track->sample_rate;
    source.audio_channels = track->channels;
  }
  return source;
}

std::uint64_t video_stream_in_probe(std::string_view probe, const std::vector<std::uint64_t>& streams) {
  for (std::uint64_t stream : streams) {
    std::string pattern = "\"index\":";
    core::append_json_unsigned(pattern, stream);
    pattern += ",\"type\":0";
    if (probe.find(pattern) != std::string_view::npos) return stream;
  }
  return 0;
}

std::uint64_t listed_video_stream(const std::filesystem::path& input, const std::vector<std::uint64_t>& streams) {
  if (streams.empty()) return 0;
  return video_stream_in_probe(media::probe_container(input), streams);
}

}  // namespace veltrane::worker
