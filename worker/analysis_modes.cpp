#include "worker/analysis_modes.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/json_text.h"
#include "media/probe/container_probe.h"
#include "media/probe/stream_inventory.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

int run_probe(const ModeOptions& options) {
  return print_service_text(media::probe_container(options.path("--input")));
}

int run_audio_info(const ModeOptions& options) {
  const std::optional<media::PrimaryAudioTrack> track = media::primary_audio_track(options.path("--input"));
  std::string line = "{\"schema\":\"worker-audio-info-v1\",\"status\":\"";
  if (!track) {
    line += "FAILED\"}";
  } else {
    line += "PASSED\",\"stream\":";
    core::append_json_unsigned(line, track->stream_index);
    line += ",\"time_base_num\":";
    core::append_json_integer(line, track->time_base_num);
    line += ",\"time_base_den\":";
    core::append_json_integer(line, track->time_base_den);
    line += ",\"sample_rate\":";
    core::append_json_integer(line, track->sample_rate);
    line += ",\"channels\":";
    core::append_json_integer(line, track->channels);
    line += "}";
  }
  return print_mode_text(line, track.has_value());
}

}  // namespace veltrane::worker
