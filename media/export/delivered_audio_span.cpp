#include "media/export/delivered_audio_span.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/pcm_samples.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::exporting {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// Only the ends are read: both streams have shown their last packets well
// within this much before the end of the file.
constexpr std::int64_t kTailUs = 10'000'000;
// Interleaved PCM is cut at its samples, but the edit's working files are
// Matroska, whose millisecond timestamps may each move its end or its video's
// by up to a millisecond.
constexpr std::int64_t kPcmToleranceUs = 2000;

std::int64_t tick_us(AVRational time_base) {
  return std::max<std::int64_t>(1, av_rescale_q(1, time_base, kMicroseconds));
}

struct AudioEnd {
  int stream = -1;
  std::int64_t end_us = 0;
  std::int64_t tolerance_us = 0;
};

struct StreamEnds {
  std::optional<std::int64_t> video_end_us;
  std::vector<AudioEnd> audio;
  std::string error;
};

// A packet's duration in its stream's time base: its own, else one picture at
// the stream's frame rate, one PCM packet's samples or one audio frame.
std::int64_t packet_duration(const AVPacket& packet, const AVStream* stream) {
  if (packet.duration > 0) return packet.duration;
  const AVCodecParameters* parameters = stream->codecpar;
  if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
    const AVRational rate = stream->avg_frame_rate;
    return rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), stream->time_base) : 0;
  }
  if (parameters->sample_rate <= 0) return 0;
  std::int64_t samples = payload::pcm_packet_samples(&packet, parameters);
  if (samples == 0) samples = parameters->frame_size;
  return av_rescale_q(samples, AVRational{1, parameters->sample_rate}, stream->time_base);
}

// What one reading of a file's last seconds finds: the end of the first
// video stream that is not cover art and of every audio stream.
struct EndsTally {
  int video = -1;
  std::vector<std::optional<std::int64_t>> end;
  std::vector<std::int64_t> longest;

  explicit EndsTally(const AVFormatContext& input)
      : video(ffmpeg::primary_video_stream(&input)), end(input.nb_streams), longest(input.nb_streams, 0) {}

  void note(const AVFormatContext& input, const AVPacket& packet) {
    const int s = packet.stream_index;
    const std::int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (s >= 0 && static_cast<unsigned>(s) < input.nb_streams && time != AV_NOPTS_VALUE &&
        (s == video || input.streams[s]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)) {
      const AVStream* stream = input.streams[s];
      const std::int64_t duration = packet_duration(packet, stream);
      const std::int64_t packet_end = av_rescale_q(time + duration, stream->time_base, kMicroseconds);
      end[s] = end[s] ? std::max(*end[s], packet_end) : packet_end;
      longest[s] = std::max(longest[s], av_rescale_q(duration, stream->time_base, kMicroseconds));
    }
  }

  StreamEnds finish(const AVFormatContext& input, int read) const {
    StreamEnds ends;
    if (video < 0) return ends;
    if (read != AVERROR_EOF) {
      ends.error = "file could not be read to its end";
      return ends;
    }
    ends.video_end_us = end[video];
    const std::int64_t video_tick = tick_us(input.streams[video]->time_base);
    for (unsigned i = 0; i < input.nb_streams; ++i) {
      const AVStream* stream = input.streams[i];
      if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || !end[i]) continue;
      const bool pcm = payload::pcm_sample_frame_bytes(stream->codecpar) > 0;
      const std::int64_t sample_us =
          stream->codecpar->sample_rate > 0 ? tick_us(AVRational{1, stream->codecpar->sample_rate}) : 1;
      const std::int64_t frame_us = pcm ? std::max(kPcmToleranceUs, sample_us) : std::max(longest[i], sample_us);
      ends.audio.push_back({static_cast<int>(i), *end[i], frame_us + tick_us(stream->time_base) + video_tick});
    }
    return ends;
  }
};

// Where the last seconds of `input` begin (µs), or none when the file is no longer than them.
std::optional<std::int64_t> tail_start_us(const AVFormatContext& input) {
  if (input.duration == AV_NOPTS_VALUE || input.duration <= kTailUs) return std::nullopt;
  const std::int64_t start = input.start_time != AV_NOPTS_VALUE ? input.start_time : 0;
  return start + input.duration - kTailUs;
}

// The stream ends of `path`, read from the last seconds of the file.
StreamEnds read_stream_ends(const std::filesystem::path& path) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, path) < 0) {
    StreamEnds ends;
    ends.error = "file could not be opened";
    return ends;
  }
  EndsTally tally(*input);
  if (tally.video < 0) return {};
  if (const std::optional<std::int64_t> tail = tail_start_us(*input)) {
    // A failed seek leaves the reading at the start: the whole file is read.
    if (av_seek_frame(input.get(), -1, *tail, AVSEEK_FLAG_BACKWARD) >= 0) avformat_flush(input.get());
  }
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) {
    StreamEnds ends;
    ends.error = "out of memory";
    return ends;
  }
  int read = 0;
  while ((read = ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    tally.note(*input, *packet);
    av_packet_unref(packet.get());
  }
  return tally.finish(*input, read);
}

}  // namespace

// The tally restarts at each key picture of the video at or before the last
// seconds, where the audit's own seek lands, so that the same packets count.
struct DeliveredStreamEndsReading::Tally {
  std::optional<EndsTally> tally;
  std::optional<std::int64_t> tail_us;
  StreamEnds ends;
  bool finished = false;
};

DeliveredStreamEndsReading::DeliveredStreamEndsReading() : tally_(std::make_unique<Tally>()) {}
DeliveredStreamEndsReading::~DeliveredStreamEndsReading() = default;

void DeliveredStreamEndsReading::observe(const AVFormatContext& input, const AVPacket& packet) {
  Tally& t = *tally_;
  if (!t.tally) {
    t.tally.emplace(input);
    t.tail_us = tail_start_us(input);
  }
  const int video = t.tally->video;
  if (t.tail_us && packet.stream_index == video && (packet.flags & AV_PKT_FLAG_KEY) != 0) {
    const std::int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (time != AV_NOPTS_VALUE &&
        av_rescale_q(time, input.streams[video]->time_base, kMicroseconds) <= *t.tail_us) {
      t.tally.emplace(input);
    }
  }
  t.tally->note(input, packet);
}

void DeliveredStreamEndsReading::finish(const AVFormatContext& input, int status) {
  Tally& t = *tally_;
  if (!t.tally) t.tally.emplace(input);
  t.ends = t.tally->finish(input, status);
  t.finished = true;
}

DeliveredAudioSpan audit_delivered_audio_span(const std::filesystem::path& source,
                                              const std::filesystem::path& delivered,
                                              const DeliveredStreamEndsReading* read) {
  DeliveredAudioSpan span;
  const StreamEnds from = read_stream_ends(source);
  if (!from.error.empty()) {
    span.error = "source " + from.error;
    return span;
  }
  span.passed = true;
  if (!from.video_end_us || from.audio.empty()) return span;
  // Source audio that stops short of its video's end may leave the edit's
  // end as short, by as much as its shortest stream does.
  for (const AudioEnd& audio : from.audio) {
    span.source_shortfall_us = std::max(span.source_shortfall_us, *from.video_end_us - audio.end_us);
  }
  const bool fed = read != nullptr && read->tally_->finished;
  const StreamEnds to = fed ? read->tally_->ends : read_stream_ends(delivered);
  if (!to.error.empty()) {
    span.passed = false;
    span.error = "delivered " + to.error;
    return span;
  }
  if (!to.video_end_us || to.audio.empty()) return span;
  span.checked = true;
  span.video_end_us = *to.video_end_us;
  // The stream reported is the one farthest beyond what it is allowed.
  std::optional<std::int64_t> worst;
  for (const AudioEnd& audio : to.audio) {
    const std::int64_t beyond = audio.end_us > span.video_end_us
                                    ? audio.end_us - span.video_end_us - audio.tolerance_us
                                    : span.video_end_us - audio.end_us - span.source_shortfall_us - audio.tolerance_us;
    if (worst && beyond <= *worst) continue;
    worst = beyond;
    span.audio_end_us = audio.end_us;
    span.tolerance_us = audio.tolerance_us;
    span.audio_stream = audio.stream;
  }
  span.passed = *worst <= 0;
  return span;
}

}  // namespace veltrane::media::exporting
