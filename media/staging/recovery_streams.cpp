/*
 * Checks a recording's stream table, opens its decoders and settles the picture duration before
 * any repair starts. inspect_recording walks the streams once, giving each carried stream the next
 * output number, then hands the chosen frame rate to frame_duration_us, which refuses rates it
 * cannot turn into a usable step.
 */
#include "media/staging/recovery_streams.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::staging::recovery {

// Inverts the rate into microseconds: 25/1 gives 40000, and 30000/1001 gives 33366.67, rounded to
// 33367. The rate's numerator becomes the divisor, so zero and negative terms are refused first.
std::int64_t frame_duration_us(AVRational frame_rate) {
  if (frame_rate.num <= 0 || frame_rate.den <= 0) throw std::runtime_error("Cannot establish video timing safely");
  const std::int64_t duration = av_rescale_rnd(1000000, frame_rate.den, frame_rate.num, AV_ROUND_NEAR_INF);
  if (duration < 1000 || duration > 1000000) {
    throw std::runtime_error("Video timing is outside the supported recovery range");
  }
  return duration;
}

Recording inspect_recording(const std::filesystem::path& path) {
  Recording recording;
  recording.input = open_recording(path, false);
  AVFormatContext* input = recording.input.get();
  if (input->iformat == nullptr || std::strstr(input->iformat->name, "mpegts") == nullptr) {
    throw std::runtime_error("Damaged-recording recovery currently supports MPEG transport stream input");
  }
  recording.streams.resize(input->nb_streams);
  int next_output = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    RecoveryStream& entry = recording.streams[i];
    switch (stream->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO: {
        if (recording.video_stream >= 0) throw std::runtime_error("Recovery requires a recording with one video stream");
        const AVCodecID codec = stream->codecpar->codec_id;
        if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
          throw std::runtime_error("Recovery currently supports H.264 and HEVC transport recordings");
        }
        recording.video_stream = static_cast<int>(i);
        // Output numbers are dense and follow input order: video, data, audio become 0, -1, 1. The
        // writer creates its output streams in this same order and uses the numbers as indexes.
        entry.output_index = next_output++;
        entry.decoder = decoder_for(stream);
        break;
      }
      case AVMEDIA_TYPE_AUDIO:
        entry.output_index = next_output++;
        entry.decoder = decoder_for(stream);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        entry.output_index = next_output++;
        break;
      default:
        break;
    }
  }
  if (recording.video_stream < 0) throw std::runtime_error("Recording has no supported video stream");
  AVStream* video = input->streams[recording.video_stream];
  AVRational rate = video->avg_frame_rate;
  // The guess is only a fallback for a missing average rate; if it yields nothing either,
  // frame_duration_us throws.
  if (rate.num <= 0 || rate.den <= 0) rate = av_guess_frame_rate(input, video, nullptr);
  recording.frame_duration_us = frame_duration_us(rate);
  recording.frame_rate = rate;
  return recording;
}

}  // namespace veltrane::media::staging::recovery
