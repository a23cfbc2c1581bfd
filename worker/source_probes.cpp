/*
 * Adapts the media library's probes to the callbacks through which the project checks ask about a
 * source file.
 */
#include "worker/source_probes.h"

#include <exception>

#include "media/index/frame_count_check.h"
#include "media/probe/stream_inventory.h"

namespace veltrane::worker {

namespace {

std::optional<project::AudioTrackFacts> audio_track(const std::string& path) {
  const std::optional<media::probe::PrimaryAudioTrack> track = media::probe::primary_audio_track(path);
  if (!track) return std::nullopt;
  return project::AudioTrackFacts{track->stream_index, track->time_base_num, track->time_base_den, track->sample_rate,
                                  track->channels};
}

// A file that is no longer a regular file (refused by exception) has no streams.
std::optional<std::vector<std::int32_t>> stream_types(const std::string& path) {
  try {
    return media::probe::probe_stream_media_types(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> frame_count(const std::string& path) {
  // No exception is caught here, unlike in stream_types, so one thrown while opening or counting
  // reaches the caller.
  return media::index::session_frame_count(media::index::open_source_session(path));
}

}  // namespace

// The functions fill SourceProbes by position, so their order must follow its fields.
project::SourceProbes media_source_probes() { return {audio_track, stream_types, frame_count}; }

}  // namespace veltrane::worker
