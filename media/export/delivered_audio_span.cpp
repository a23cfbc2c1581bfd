#include "media/export/delivered_audio_span.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/audio_run.h"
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
  std::int64_t drift_us = 0;  // the largest running difference of its timestamps from its samples
  bool pcm = false;           // interleaved PCM, cut at its samples to the pictures everywhere
};

struct StreamEnds {
  std::optional<std::int64_t> video_end_us;
  std::optional<std::int64_t> last_picture_us;  // where the latest picture starts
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

// What one reading of a file finds: the end of the first video stream that is
// not cover art and of every audio stream, and each coded audio stream
// followed as it is heard, samples after samples.
struct EndsTally {
  int video = -1;
  std::vector<std::optional<std::int64_t>> end;
  std::vector<std::int64_t> half;
  std::vector<payload::AudioRun> heard;
  // The video's two latest picture times: the step between them is the last
  // picture's own, which a nominal duration at a variable rate is not.
  std::optional<std::int64_t> last_us;
  std::optional<std::int64_t> before_last_us;

  explicit EndsTally(const AVFormatContext& input)
      : video(ffmpeg::primary_video_stream(&input)), end(input.nb_streams), half(input.nb_streams, 0) {
    for (unsigned i = 0; i < input.nb_streams; ++i) heard.emplace_back(input.streams[i]->codecpar->sample_rate);
  }

  void note(const AVFormatContext& input, const AVPacket& packet) {
    const int s = packet.stream_index;
    const std::int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (s < 0 || static_cast<unsigned>(s) >= input.nb_streams || time == AV_NOPTS_VALUE ||
        (s != video && input.streams[s]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)) {
      return;
    }
    const AVStream* stream = input.streams[s];
    const std::int64_t duration = packet_duration(packet, stream);
    const std::int64_t time_us = av_rescale_q(time, stream->time_base, kMicroseconds);
    // Audio ends with its whole last frame, as coded: a container's shortened
    // last duration (an MP4's) is lost in the next one, which times the whole
    // frame, and a Matroska file's discard padding is a player's to honour.
    const std::int64_t duration_us = av_rescale_q(duration, stream->time_base, kMicroseconds);
    const std::int64_t coded = s == video ? 0 : payload::audio_packet_samples(packet, *stream->codecpar);
    const std::int64_t length_us = coded > 0 && stream->codecpar->sample_rate > 0
                                       ? payload::audio_samples_us(coded, stream->codecpar->sample_rate)
                                       : std::max<std::int64_t>(duration_us, 0);
    const std::int64_t packet_end = time_us + length_us;
    end[s] = end[s] ? std::max(*end[s], packet_end) : packet_end;
    if (s == video && (!last_us || time_us > *last_us)) {
      before_last_us = last_us;
      last_us = time_us;
    } else if (s == video && time_us < *last_us && (!before_last_us || time_us > *before_last_us)) {
      before_last_us = time_us;
    }
    // Interleaved PCM keeps the times of its pictures, cut at its samples:
    // its end alone is held to them. Other audio is never restarted: a gap
    // of any size is drift.
    if (s != video && payload::pcm_sample_frame_bytes(stream->codecpar) == 0) {
      const std::int64_t duration_us = av_rescale_q(duration, stream->time_base, kMicroseconds);
      heard[s].follow(av_rescale_q(time, stream->time_base, kMicroseconds),
                      payload::audio_packet_samples(packet, *stream->codecpar), duration_us,
                      std::numeric_limits<std::int64_t>::max());
      half[s] = std::max(half[s], payload::audio_half_frame_us(packet, *stream->codecpar, duration_us));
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
    ends.last_picture_us = last_us;
    // The last picture lasts at least the step before it, as the ranges
    // reckon it.
    if (ends.video_end_us && last_us && before_last_us) {
      ends.video_end_us = std::max(*ends.video_end_us, 2 * *last_us - *before_last_us);
    }
    const std::int64_t video_tick = tick_us(input.streams[video]->time_base);
    for (unsigned i = 0; i < input.nb_streams; ++i) {
      const AVStream* stream = input.streams[i];
      if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || !end[i]) continue;
      const bool pcm = payload::pcm_sample_frame_bytes(stream->codecpar) > 0;
      const std::int64_t sample_us =
          stream->codecpar->sample_rate > 0 ? tick_us(AVRational{1, stream->codecpar->sample_rate}) : 1;
      const std::int64_t frame_us = pcm ? std::max(kPcmToleranceUs, sample_us) : std::max(half[i], sample_us);
      ends.audio.push_back({static_cast<int>(i), *end[i], frame_us + tick_us(stream->time_base) + video_tick,
                            heard[i].worst_drift_us(), pcm});
    }
    return ends;
  }
};

// The stream ends of `path`, read from the last seconds of the file, or from
// its start (`whole`). The source is read on the clock its ranges were cut by
// (`copy::open_source`): an AVI's reordered MPEG-4 pictures carry only decode
// times, which end a frame before the pictures the ranges copy are shown.
StreamEnds read_stream_ends(const std::filesystem::path& path, bool whole, bool source) {
  ffmpeg::FormatInputHandle input;
  const bool opened =
      source ? copy::open_source(path.string(), input) : ffmpeg::open_local_input_with_streams(input, path) >= 0;
  if (!opened) {
    StreamEnds ends;
    ends.error = "file could not be opened";
    return ends;
  }
  EndsTally tally(*input);
  if (tally.video < 0) return {};
  if (!whole && input->duration != AV_NOPTS_VALUE && input->duration > kTailUs) {
    const std::int64_t start = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    // A failed seek leaves the reading at the start: the whole file is read.
    if (av_seek_frame(input.get(), -1, start + input->duration - kTailUs, AVSEEK_FLAG_BACKWARD) >= 0) {
      avformat_flush(input.get());
    }
  }
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) {
    StreamEnds ends;
    ends.error = "out of memory";
    return ends;
  }
  int read = 0;
  // A program or transport stream written right is read at the times its
  // bytes keep, as its source was.
  ffmpeg::ContinuousAudioReader reader(input.get());
  while ((read = reader.read(packet.get())) >= 0) {
    tally.note(*input, *packet);
    av_packet_unref(packet.get());
  }
  return tally.finish(*input, read);
}

// The video's end in `ends` as `kept` says its last picture lasts.
std::int64_t video_end_of(const StreamEnds& ends, const KeptVideoEnd& kept) {
  return kept.last_picture_us > 0 && ends.last_picture_us
             ? *ends.last_picture_us + kept.last_picture_us / std::max<std::int64_t>(kept.delivered_pictures, 1)
             : *ends.video_end_us;
}

}  // namespace

std::optional<std::int64_t> kept_video_end_us(const std::filesystem::path& path, const KeptVideoEnd& kept) {
  const StreamEnds ends = read_stream_ends(path, false, false);
  if (!ends.error.empty() || !ends.video_end_us) return std::nullopt;
  return video_end_of(ends, kept);
}

struct DeliveredStreamEndsReading::Tally {
  std::optional<EndsTally> tally;
  StreamEnds ends;
  bool finished = false;
};

DeliveredStreamEndsReading::DeliveredStreamEndsReading() : tally_(std::make_unique<Tally>()) {}
DeliveredStreamEndsReading::~DeliveredStreamEndsReading() = default;

void DeliveredStreamEndsReading::observe(const AVFormatContext& input, const AVPacket& packet) {
  Tally& t = *tally_;
  if (!t.tally) t.tally.emplace(input);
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
                                              const DeliveredStreamEndsReading* read, const KeptVideoEnd& kept) {
  DeliveredAudioSpan span;
  const StreamEnds from = read_stream_ends(source, false, true);
  if (!from.error.empty()) {
    span.error = "source " + from.error;
    return span;
  }
  span.passed = true;
  if (!from.video_end_us || from.audio.empty()) return span;
  // One rule for where the delivered audio ends. Inside the source, with its
  // video (earlier only by as much as the source's audio stops short of its
  // video); at the source's end, where the source's own audio ends: past or
  // short of the video by what one of the source's audio streams is.
  // The kept last picture is then the source's, which ends the source's video
  // as it ends the delivered one: by its own duration.
  const std::int64_t source_video_end = kept.source_end && kept.last_picture_us > 0 && from.last_picture_us
                                            ? *from.last_picture_us + kept.last_picture_us
                                            : *from.video_end_us;
  for (const AudioEnd& audio : from.audio) {
    span.source_shortfall_us = std::max(span.source_shortfall_us, source_video_end - audio.end_us);
    if (kept.source_end && !audio.pcm) {
      span.source_overhang_us = std::max(span.source_overhang_us, audio.end_us - source_video_end);
    }
  }
  const bool fed = read != nullptr && read->tally_->finished;
  const StreamEnds to = fed ? read->tally_->ends : read_stream_ends(delivered, true, false);
  if (!to.error.empty()) {
    span.passed = false;
    span.error = "delivered " + to.error;
    return span;
  }
  if (!to.video_end_us || to.audio.empty()) return span;
  span.checked = true;
  span.video_end_us = video_end_of(to, kept);
  // The stream reported is the one farthest beyond what it is allowed, at its
  // end or, laid sample after sample, anywhere on the way. A delivered stream
  // holds one of the source's audio streams, copied or converted. A copy
  // follows that one's rule: interleaved PCM in the source was cut at its
  // samples to the pictures, coded audio within half a frame of them or, at
  // the source's end, where the source's audio ends. A conversion stops its
  // samples at the video's end and ends on the frame boundary of its own codec
  // nearest to it; short of it, the samples decoded from coded audio may
  // already have ended half a source frame early: the two tolerances add up.
  std::optional<std::int64_t> worst;
  std::size_t audio_position = 0;
  for (const AudioEnd& audio : to.audio) {
    const bool converted = audio_position++ < kept.converted_audio_streams;
    std::int64_t beyond = std::numeric_limits<std::int64_t>::max();
    std::int64_t tolerance = audio.tolerance_us;
    for (const AudioEnd& origin : from.audio) {
      const std::int64_t early = converted && !origin.pcm ? origin.tolerance_us + audio.tolerance_us : audio.tolerance_us;
      const std::int64_t past = audio.end_us - span.video_end_us;
      std::int64_t off = 0;
      std::int64_t allowed = audio.tolerance_us;
      if (kept.source_end && !origin.pcm && !converted) {
        off = std::abs(past - (origin.end_us - source_video_end)) - allowed;
      } else if (past > 0) {
        off = past - allowed;
      } else {
        allowed = early;
        off = -past - span.source_shortfall_us - allowed;
      }
      if (off < beyond) {
        beyond = off;
        tolerance = allowed;
      }
    }
    beyond -= kept.converted_slack_us;
    const std::int64_t drifted = std::llabs(audio.drift_us) - audio.tolerance_us;
    if (worst && std::max(beyond, drifted) <= *worst) continue;
    worst = std::max(beyond, drifted);
    span.audio_end_us = audio.end_us;
    span.tolerance_us = tolerance + kept.converted_slack_us;
    span.audio_stream = audio.stream;
    span.drift_us = audio.drift_us;
    span.drifted = drifted > 0;
  }
  span.passed = *worst <= 0;
  return span;
}

}  // namespace veltrane::media::exporting
