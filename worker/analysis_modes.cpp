#include "worker/analysis_modes.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_text.h"
#include "media/analysis/container_probe.h"
#include "media/analysis/stream_inventory.h"
#include "worker/service_output.h"

namespace veltrane::worker {

int run_probe(const Arguments& args) {
  return print_service_text(media::probe_container(std::filesystem::path(args[3])));
}

int run_audio_info(const Arguments& args) {
  const std::optional<media::PrimaryAudioTrack> track = media::primary_audio_track(std::filesystem::path(args[3]));
  std::string line = "{\"schema\":\"worker-audio-info-v1\",\"status\":\"";
  if (!track) {
    line += "FAILED\"}\n";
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
    line += "}\n";
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  return track ? 0 : 5;
}

}  // namespace veltrane::worker
