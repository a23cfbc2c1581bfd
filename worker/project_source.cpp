/*
 * Picks a source's video stream from those a project lists, by searching the probe's JSON text for
 * each listed stream in turn.
 */
#include "worker/project_source.h"

#include <string>

#include "core/json_text.h"
#include "media/probe/container_probe.h"

namespace veltrane::worker {

std::uint64_t video_stream_in_probe(std::string_view probe, const std::vector<std::uint64_t>& streams) {
  for (std::uint64_t stream : streams) {
    std::string pattern = "\"index\":";
    core::append_json_unsigned(pattern, stream);
    // The comma ends the number, so stream 1 does not match a probe entry for stream 12.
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
