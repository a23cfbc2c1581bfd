/*
 * Supplies the packet times that a stream leaves out. The caller keeps one expected time for a
 * stream and passes its packets to place_read_packet in reading order, with a fallback duration
 * such as fallback_packet_duration gives.
 */
#include "media/convert/multiplex_timing.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace veltrane::media::convert {
namespace {

std::int64_t audio_frame_samples(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3: return 1152;
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3: return 1536;
    default: return 1024;
  }
}

// av_rescale_q rounds to the nearest tick, so a very short frame could last 0: at 120 frames a
// second in units of 1/25 s, 0.2 becomes 0 and then 1.
std::int64_t at_least_one(std::int64_t ticks) { return ticks == INT64_MIN ? 1 : std::max<std::int64_t>(ticks, 1); }

}  // namespace

std::int64_t fallback_packet_duration(AVMediaType type, AVCodecID codec, int sample_rate, AVRational frame_rate,
                                      AVRational time_base) {
  if (time_base.num <= 0 || time_base.den <= 0) return 1;
  if (type == AVMEDIA_TYPE_VIDEO && frame_rate.num > 0 && frame_rate.den > 0) {
    return at_least_one(av_rescale_q(1, av_inv_q(frame_rate), time_base));
  }
  if (type == AVMEDIA_TYPE_AUDIO && sample_rate > 0) {
    // MP2 at 48000 Hz in units of 1/90000 s gives 1152 * 90000 / 48000 = 2160.
    return at_least_one(av_rescale_q(audio_frame_samples(codec), AVRational{1, sample_rate}, time_base));
  }
  return 1;
}

bool place_read_packet(PacketTiming& timing, std::int64_t fallback, std::int64_t& expected) {
  PacketTiming placed = timing;
  if (placed.dts == AV_NOPTS_VALUE) placed.dts = placed.pts;
  if (placed.pts == AV_NOPTS_VALUE) placed.pts = placed.dts;
  // By now both times are known or both are missing, so testing one is enough. With 7200 expected
  // and a fallback of 3600, a bare packet gets 7200 for both times and the next is expected at
  // 10800.
  if (placed.dts == AV_NOPTS_VALUE) placed.pts = placed.dts = expected;
  if (placed.duration <= 0) placed.duration = fallback;
  std::int64_t end = 0;
  if (__builtin_add_overflow(placed.dts, placed.duration, &end)) return false;
  timing = placed;
  expected = std::max(expected, end);
  return true;
}

}  // namespace veltrane::media::convert
