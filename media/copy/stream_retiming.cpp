/*
 * Finds streams by media type and shifts packet timestamps, reporting a result that does not fit
 * instead of wrapping.
 */
#include "media/copy/stream_retiming.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::copy {

int first_stream_of_type(const AVFormatContext* input, AVMediaType type) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  }
  return -1;
}

int last_stream_of_type(const AVFormatContext* input, AVMediaType type) {
  // The counter is unsigned, so it runs from nb_streams down to 1 and reads i - 1.
  for (unsigned i = input->nb_streams; i > 0; --i) {
    if (input->streams[i - 1]->codecpar->codec_type == type) return static_cast<int>(i - 1);
  }
  return -1;
}

bool checked_time_difference(std::int64_t a, std::int64_t b, std::int64_t& result) {
  // AV_NOPTS_VALUE is the smallest 64-bit integer, so a difference can equal it without
  // overflowing.
  return !__builtin_sub_overflow(a, b, &result) && result != AV_NOPTS_VALUE;
}

bool subtract_timestamp_origin(AVPacket& packet, std::int64_t origin) {
  // Worked on copies: a decode time that fails leaves the presentation time unshifted too.
  std::int64_t pts = packet.pts;
  std::int64_t dts = packet.dts;
  if (pts != AV_NOPTS_VALUE && !checked_time_difference(packet.pts, origin, pts)) return false;
  if (dts != AV_NOPTS_VALUE && !checked_time_difference(packet.dts, origin, dts)) return false;
  packet.pts = pts;
  packet.dts = dts;
  return true;
}

}  // namespace veltrane::media::copy
