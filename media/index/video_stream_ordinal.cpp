/*
 * Walks the streams in container order and counts the video ones, so with video, audio, video,
 * ordinal 1 gives the stream at index 2.
 */
#include "media/index/video_stream_ordinal.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media {

AVStream* video_stream_with_ordinal(const AVFormatContext* input, std::uint64_t ordinal) {
  std::uint64_t seen = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (seen++ == ordinal) return stream;
  }
  return nullptr;
}

}  // namespace veltrane::media
