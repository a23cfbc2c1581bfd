/*
 * Holds the steps that Matroska copies share: finding the smallest timestamp, making output
 * streams, and shifting and writing packets. fold_shift gathers the shift over a full read,
 * shift_packet applies it, and write_copied_packet writes directly or queues in the stream's
 * clock. Whoever uses the clock must call drain_decode_clocks before the trailer, or the queued
 * packets are lost.
 */
#include "media/copy/packet_copy.h"

#include <algorithm>

#include "media/copy/copy_attributes.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_matroska.h"
#include "media/foundation/ffmpeg/stream_side_data.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::copy {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

int write_packet(AVFormatContext* output, AVPacket* packet, bool interleave) {
  // Clock output passes here too, so queued and direct packets get the same compensation, by
  // output stream index.
  if (packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < output->nb_streams) {
    payload::compensate_matroska_read_delay(*packet, output->streams[packet->stream_index]);
  }
  return interleave ? av_interleaved_write_frame(output, packet) : av_write_frame(output, packet);
}

}  // namespace

void fold_shift(std::int64_t& shift_us, const AVPacket& packet, AVRational time_base) {
  // Starting from kNoShift, the largest value, any real timestamp wins: pts 126000 and dts 122400
  // at 1/90000 give 1,400,000 and 1,360,000 us, so 1,360,000 stays.
  for (const std::int64_t value : {packet.pts, packet.dts}) {
    if (value != AV_NOPTS_VALUE) shift_us = std::min(shift_us, av_rescale_q(value, time_base, kMicroseconds));
  }
}

std::vector<int> matroska_stream_map(const AVFormatContext* input, std::uint64_t* left_out) {
  std::vector<int> map(input->nb_streams, -1);
  int next = 0;
  std::uint64_t skipped = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (payload::matroska_stores_stream(input->streams[i]->codecpar)) {
      // Numbers have no gaps: if only the middle one of three streams cannot be stored, the map is
      // {0, -1, 1}.
      map[i] = next++;
    } else {
      ++skipped;
    }
  }
  if (left_out != nullptr) *left_out = skipped;
  return map;
}

bool matroska_carries_packet(const AVPacket& packet, const AVFormatContext* input, const std::vector<int>& map) {
  const int s = packet.stream_index;
  // Both bounds are checked, since a demuxer may add streams after the map was made.
  if (s < 0 || static_cast<std::size_t>(s) >= map.size() || static_cast<unsigned>(s) >= input->nb_streams ||
      map[s] < 0) {
    return false;
  }
  return !payload::matroska_drops_packet(&packet, input->streams[s]->codecpar);
}

int add_copied_stream(AVFormatContext* output, const AVStream* source, AVStream** created) {
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (stream == nullptr) return AVERROR(ENOMEM);
  if (created != nullptr) *created = stream;
  // On an error from here on the new stream stays in `output`, so the caller must give up the
  // whole context.
  if (const int status = ffmpeg::copy_stream_parameters(stream, source); status < 0) return status;
  if (!payload::normalize_pcm_parameters_for_matroska(stream->codecpar) ||
      !payload::normalize_hevc_parameters_for_matroska(stream->codecpar))
    return AVERROR_INVALIDDATA;
  payload::normalize_subtitle_parameters_for_matroska(stream->codecpar);
  // A tag from the source's container may not suit Matroska; 0 lets the muxer choose.
  stream->codecpar->codec_tag = 0;
  stream->time_base = source->time_base;
  copy_stream_attributes(stream, source);
  payload::mark_pcm_bluray_origin(stream, source);
  // Tests the source's codec, as the calls above may have rewritten the output's parameters.
  if (source->codecpar->codec_id == AV_CODEC_ID_DOLBY_E) {
    av_dict_set(&stream->metadata, payload::kBitstreamAudioOriginKey, "dolby_e", 0);
  } else if (source->codecpar->codec_id == AV_CODEC_ID_S302M) {
    av_dict_set(&stream->metadata, payload::kBitstreamAudioOriginKey, "s302m", 0);
  }
  return 0;
}

AVStream* add_unchanged_stream(AVFormatContext* output, const AVStream* source) {
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (stream == nullptr || ffmpeg::copy_stream_parameters(stream, source) < 0) return nullptr;
  stream->codecpar->codec_tag = 0;
  stream->time_base = source->time_base;
  copy_stream_attributes(stream, source);
  return stream;
}

void shift_packet(AVPacket& packet, AVRational from, AVRational to, std::int64_t shift_us) {
  av_packet_rescale_ts(&packet, from, to);
  if (shift_us != kNoShift) {
    // The shift is the same number of ticks for each packet of a stream, so subtracting it keeps
    // their spacing.
    const std::int64_t shift = av_rescale_q(shift_us, kMicroseconds, to);
    if (packet.pts != AV_NOPTS_VALUE) packet.pts -= shift;
    if (packet.dts != AV_NOPTS_VALUE) packet.dts -= shift;
  }
  packet.pos = -1;
}

void end_cue_by_window_end(AVPacket& packet, AVRational time_base, std::int64_t window_end_us) {
  if (packet.pts == AV_NOPTS_VALUE) return;
  // An end of 1,234,567 us at 1/1000 gives 1234, so a cue at 1000 lasting 235 is cut to 234. A cue
  // starting at or past the limit keeps one tick.
  const std::int64_t limit = av_rescale_q_rnd(window_end_us, kMicroseconds, time_base, AV_ROUND_DOWN);
  if (packet.duration > limit - packet.pts) packet.duration = std::max<std::int64_t>(1, limit - packet.pts);
}

int write_copied_packet(AVFormatContext* output, AVPacket& packet, CopiedStream& stream, bool interleave,
                        std::int64_t hevc_duration) {
  // An HEVC stream without a known duration also goes this way, past the clock.
  if (hevc_duration <= 0) return write_packet(output, &packet, interleave);
  return stream.clock.push(&packet, hevc_duration,
                           [&](AVPacket* queued) { return write_packet(output, queued, interleave); });
}

int drain_decode_clocks(AVFormatContext* output, std::vector<CopiedStream>& streams, bool interleave) {
  for (CopiedStream& stream : streams) {
    while (!stream.clock.empty()) {
      const int status =
          stream.clock.write_front([&](AVPacket* queued) { return write_packet(output, queued, interleave); });
      // Stops at once, leaving the remaining packets queued.
      if (status < 0) return status;
    }
  }
  return 0;
}

}  // namespace veltrane::media::copy
