/*
 * Works out decode times for packets queued in storage order, whose presentation times may go up
 * and down. The queue's presentation times and durations set an upper limit for the front packet,
 * and the last time written sets the lower one. When no time fits between them the call fails and
 * changes no state, so the packet stays queued.
 */
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::ffmpeg {

std::int64_t default_frame_duration(AVFormatContext* input, AVStream* stream, AVRational time_base) {
  const AVRational rate = av_guess_frame_rate(input, stream, nullptr);
  if (rate.num <= 0 || rate.den <= 0) return 1;
  // At 25 frames per second in a 1/90000 time base this gives 3600; a base too coarse for one
  // frame rounds to 0 and is raised to 1.
  return std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), time_base));
}

int ReorderedVideoDecodeClock::front_decode_timestamp(std::int64_t& dts) const {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  // The latest decode time of the front packet that leaves each waiting packet
  // room for its own decode time, one duration per packet, before its pts.
  std::int64_t candidate = kMax;
  std::int64_t elapsed = 0;
  for (const Pending& entry : pending_) {
    const std::int64_t pts = entry.packet->pts;
    // The second test keeps pts - elapsed below from overflowing.
    if (pts == AV_NOPTS_VALUE || pts < kMin + elapsed) return AVERROR_INVALIDDATA;
    std::int64_t duration = entry.packet->duration;
    if (duration <= 0) duration = entry.fallback_duration;
    if (duration <= 0) duration = 1;
    if (elapsed > kMax - duration) return AVERROR_INVALIDDATA;
    // With durations of 1 and queued pts 3, 1, 2, the differences are 3, 0, 0, so the front packet
    // may get at most 0.
    if (pts - elapsed < candidate) candidate = pts - elapsed;
    elapsed += duration;
  }
  // AV_NOPTS_VALUE is the smallest 64-bit value, so a candidate equal to it would read as no
  // timestamp.
  if (candidate == AV_NOPTS_VALUE) return AVERROR_INVALIDDATA;

  const AVPacket& front = *pending_.front().packet;
  std::int64_t chosen;
  if (front.dts != AV_NOPTS_VALUE && front.dts <= candidate &&
      (last_dts_ == AV_NOPTS_VALUE || front.dts > last_dts_)) {
    chosen = front.dts;
  } else if (last_dts_ == AV_NOPTS_VALUE || candidate > last_dts_) {
    chosen = candidate;
  } else {
    if (last_dts_ == kMax) return AVERROR_INVALIDDATA;
    // No room is left above the last time written, so order wins: one tick later, accepted only if
    // the front's pts allows it.
    chosen = last_dts_ + 1;
  }
  if (front.pts < chosen) return AVERROR_INVALIDDATA;
  dts = chosen;
  return 0;
}

}  // namespace veltrane::media::ffmpeg
