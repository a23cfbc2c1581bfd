#include "media/probe/stream_inventory.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/probe/probe_input.h"
#include "media/foundation/ffmpeg/local_file.h"

namespace veltrane::media {

std::optional<std::vector<std::int32_t>> probe_stream_media_types(const std::filesystem::path& path) {
  ProbeDeadline deadline = probe_deadline_from_now();
  const ffmpeg::FormatInputHandle input = open_probe_input(path, deadline);
  if (!input || !read_stream_info(*input, deadline)) return std::nullopt;

  std::vector<std::int32_t> types;
  types.reserve(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream == nullptr || stream->codecpar == nullptr) return std::nullopt;
    types.push_back(stream->codecpar->codec_type);
  }
  return types;
}

std::optional<PrimaryAudioTrack> primary_audio_track(const std::filesystem::path& path) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) {
    return std::nullopt;
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream == nullptr || stream->codecpar == nullptr || stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
      continue;
    }
    return PrimaryAudioTrack{i, stream->time_base.num, stream->time_base.den, stream->codecpar->sample_rate,
                             stream->codecpar->ch_layout.nb_channels};
  }
  return std::nullopt;
}

}  // namespace veltrane::media
