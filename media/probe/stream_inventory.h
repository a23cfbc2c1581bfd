#pragma once
// Small typed questions asked of a source before work is committed to it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace veltrane::media {

// FFmpeg media type of every stream in stream order (0 video, 1 audio, 2 data,
// 3 subtitle, 4 attachment, -1 none). No answer when the path is not a regular
// file, the container does not open, its stream information cannot be read
// within 5 seconds, or a stream entry is incomplete; a container without
// streams gives an empty list.
std::optional<std::vector<std::int32_t>> probe_stream_media_types(const std::filesystem::path& path);

struct PrimaryAudioTrack {
  std::uint64_t stream_index = 0;
  std::int32_t time_base_num = 0;
  std::int32_t time_base_den = 0;
  std::int32_t sample_rate = 0;
  std::int32_t channels = 0;
};

// The first audio stream, after FFmpeg's full stream-information pass. No
// answer when the path is not a regular file, the container does not open,
// its stream information cannot be read, or it has no audio stream.
std::optional<PrimaryAudioTrack> primary_audio_track(const std::filesystem::path& path);

}  // namespace veltrane::media
