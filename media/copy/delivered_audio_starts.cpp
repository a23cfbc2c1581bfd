#include "media/copy/delivered_audio_starts.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "media/copy/window_times.h"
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

namespace veltrane::media::copy {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// A millisecond clock moves each of the two times it is read from by up to
// half a millisecond, and the microseconds the rest.
constexpr std::int64_t kRoundingUs = 1500;
// The working file's first picture and first audio packets lie within this
// much of its start; the source is read this much around its first picture.
constexpr std::int64_t kReadUs = 3'000'000;

std::int64_t packet_time(const AVPacket& packet) { return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts; }

// The audio streams of `input` that `listed` keeps, in its order (empty:
// all, in the file's order).
std::vector<int> audio_streams(const AVFormatContext& input, const std::vector<std::uint64_t>& listed) {
  std::vector<int> audio;
  const auto add = [&](std::uint64_t i) {
    if (i < input.nb_streams && input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      audio.push_back(static_cast<int>(i));
    }
  };
  if (listed.empty()) {
    for (unsigned i = 0; i < input.nb_streams; ++i) add(i);
  }
  for (const std::uint64_t i : listed) add(i);
  return audio;
}

// Microseconds of the first picture shown and of each stream's first packet
// in the working file, read from its start.
struct WorkingStarts {
  std::optional<std::int64_t> picture_us;
  std::vector<std::optional<std::int64_t>> stream_us;
};

WorkingStarts read_working_starts(AVFormatContext& input, int video) {
  WorkingStarts starts;
  starts.stream_us.assign(input.nb_streams, std::nullopt);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  std::optional<std::int64_t> first_us;
  while (packet && ffmpeg::read_packet(&input, packet.get()) >= 0) {
    const int s = packet->stream_index;
    const std::int64_t time = packet_time(*packet);
    const bool usable = s >= 0 && static_cast<unsigned>(s) < input.nb_streams && time != AV_NOPTS_VALUE;
    const std::int64_t time_us = usable ? av_rescale_q(time, input.streams[s]->time_base, kMicroseconds) : 0;
    av_packet_unref(packet.get());
    if (!usable) continue;
    if (!first_us) first_us = time_us;
    if (time_us > *first_us + kReadUs) break;
    std::optional<std::int64_t>& start = s == video ? starts.picture_us : starts.stream_us[s];
    start = start ? std::min(*start, time_us) : time_us;
  }
  return starts;
}

}  // namespace

void find_delivered_audio_starts(const std::string& source, const std::filesystem::path& working,
                                 const std::vector<std::uint64_t>& streams, DeliveredPictureTimes& table) {
  table.audio_starts.clear();
  if (table.times.empty()) return;
  ffmpeg::FormatInputHandle work;
  ffmpeg::FormatInputHandle from;
  if (ffmpeg::open_local_input_with_streams(work, working) < 0 || !open_source(source, from)) return;
  const int video = ffmpeg::primary_video_stream(work.get());
  const std::vector<int> work_audio = audio_streams(*work, {});
  const std::vector<int> source_audio = audio_streams(*from, streams);
  if (video < 0 || work_audio.empty() || work_audio.size() != source_audio.size()) return;
  const WorkingStarts starts = read_working_starts(*work, video);
  if (!starts.picture_us) return;

  // Where each copied stream's first packet should lie in the source, by its
  // place against the first picture in the working file.
  const std::int64_t picture_us = av_rescale_q(table.times.front(), table.clock, kMicroseconds);
  std::vector<std::optional<std::int64_t>> expected_us(from->nb_streams);
  std::vector<int> working_of(from->nb_streams, -1);
  for (std::size_t k = 0; k < work_audio.size(); ++k) {
    const AVCodecParameters& copied = *work->streams[work_audio[k]]->codecpar;
    const AVCodecParameters& original = *from->streams[source_audio[k]]->codecpar;
    const std::optional<std::int64_t>& start = starts.stream_us[work_audio[k]];
    if (!start || copied.codec_id != original.codec_id || copied.sample_rate != original.sample_rate ||
        copied.ch_layout.nb_channels != original.ch_layout.nb_channels ||
        payload::pcm_sample_frame_bytes(&copied) > 0 || working_of[source_audio[k]] >= 0) {
      continue;
    }
    expected_us[source_audio[k]] = picture_us - (*starts.picture_us - *start);
    working_of[source_audio[k]] = work_audio[k];
  }

  // A first picture near the source's start is read from there: a seek
  // before an MP4's first sample lands after its priming packet, which an
  // edit list hides before 0.
  const std::int64_t seek_us = picture_us - kReadUs;
  const std::int64_t source_start_us =
      from->start_time != AV_NOPTS_VALUE ? av_rescale_q(from->start_time, AVRational{1, AV_TIME_BASE}, kMicroseconds)
                                         : 0;
  if (seek_us > source_start_us &&
      av_seek_frame(from.get(), -1, av_rescale_q(seek_us, kMicroseconds, AVRational{1, AV_TIME_BASE}),
                    AVSEEK_FLAG_BACKWARD) >= 0) {
    avformat_flush(from.get());
  }
  std::vector<int> matches(from->nb_streams, 0);
  std::vector<DeliveredPictureTimes::AudioStart> found(from->nb_streams);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (packet && ffmpeg::read_packet(from.get(), packet.get()) >= 0) {
    const int s = packet->stream_index;
    const std::int64_t time = packet_time(*packet);
    const bool usable = s >= 0 && static_cast<unsigned>(s) < from->nb_streams && time != AV_NOPTS_VALUE;
    const AVRational clock = usable ? from->streams[s]->time_base : AVRational{1, 1};
    av_packet_unref(packet.get());
    if (!usable) continue;
    const std::int64_t time_us = av_rescale_q(time, clock, kMicroseconds);
    if (time_us > picture_us + kReadUs) break;
    if (!expected_us[s] || std::llabs(time_us - *expected_us[s]) > kRoundingUs) continue;
    ++matches[s];
    found[s] = {time, clock};
  }
  table.audio_starts.assign(work->nb_streams, std::nullopt);
  for (unsigned s = 0; s < from->nb_streams; ++s) {
    if (working_of[s] >= 0 && matches[s] == 1) table.audio_starts[working_of[s]] = found[s];
  }
}

}  // namespace veltrane::media::copy
