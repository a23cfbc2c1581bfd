#include "media/foundation/ffmpeg/seek_landing.h"

#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::ffmpeg {

namespace {

std::int64_t saturating_minus(std::int64_t value, std::int64_t amount) {
  if (value < std::numeric_limits<std::int64_t>::min() + amount) return std::numeric_limits<std::int64_t>::min();
  return value - amount;
}

}  // namespace

SeekLanding::Verdict SeekLanding::admit(bool key_frame, std::optional<std::int64_t> timestamp) {
  if (rung_ == Rung::from_start || key_seen_) return Verdict::pass;
  if (!key_frame) return Verdict::skip;
  key_seen_ = true;
  if (timestamp && *timestamp > target_) return Verdict::retry;
  return Verdict::pass;
}

bool SeekLanding::retry_after_end() {
  if (key_seen_) return false;
  return advance();
}

bool SeekLanding::advance() {
  if (rung_ == Rung::from_start) return false;
  rung_ = static_cast<Rung>(static_cast<int>(rung_) + 1);
  key_seen_ = false;
  return true;
}

std::optional<std::int64_t> SeekLanding::seek_point(AVRational time_base) const {
  std::int64_t seconds = 0;
  switch (rung_) {
    case Rung::at_target: return target_;
    case Rung::two_seconds_before: seconds = 2; break;
    case Rung::ten_seconds_before: seconds = 10; break;
    case Rung::from_start: return std::nullopt;
  }
  if (time_base.num <= 0 || time_base.den <= 0) return target_;
  const std::int64_t step = av_rescale_q(seconds, AVRational{1, 1}, time_base);
  if (step <= 0 || step == AV_NOPTS_VALUE) return target_;
  return saturating_minus(target_, step);
}

int position_for_landing(AVFormatContext* input, int stream, AVCodecContext* decoder, const SeekLanding& landing) {
  int result = 0;
  const std::optional<std::int64_t> point = landing.seek_point(input->streams[stream]->time_base);
  if (point) {
    result = av_seek_frame(input, stream, *point, AVSEEK_FLAG_BACKWARD);
  } else if (input->iformat->read_seek == nullptr && (input->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0) {
    // Streams without an index of their own (MPEG-TS, program streams, raw
    // elementary streams): a timestamp search would stop at any packet at or
    // before the start, key picture or not; byte 0 is the start.
    result = av_seek_frame(input, -1, 0, AVSEEK_FLAG_BYTE);
  } else {
    // Demuxers with an index land on its first key picture at or before the
    // input's start time (AV_TIME_BASE), the way FFmpeg's own tools rewind.
    const std::int64_t start = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    result = avformat_seek_file(input, -1, std::numeric_limits<std::int64_t>::min(), start, start, 0);
  }
  if (decoder != nullptr) avcodec_flush_buffers(decoder);
  return result;
}

}  // namespace veltrane::media::ffmpeg
