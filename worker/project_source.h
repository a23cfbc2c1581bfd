#pragma once
// The video stream among the streams a project lists for a source (the source
// itself is named by media::project_source).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace veltrane::worker {

// The first listed stream that the probe text reports as video; stream 0 when none is.
std::uint64_t video_stream_in_probe(std::string_view probe, const std::vector<std::uint64_t>& streams);
// The same for the file's own probe (nothing is probed for an empty list).
std::uint64_t listed_video_stream(const std::filesystem::path& input, const std::vector<std::uint64_t>& streams);

}  // namespace veltrane::worker
