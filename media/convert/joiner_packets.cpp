#include "media/convert/joiner_packets.h"

#include <algorithm>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "media/boundary/keyframe_headers.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_samples.h"

namespace veltrane::media::convert {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// Interleaved PCM cut at its samples meets the next input's audio exactly;
// an overlap this small is the rounding of Matroska's millisecond timestamps
// of both inputs, not audio heard twice, and drops nothing.
constexpr std::int64_t kPcmRoundingUs = 2000;

// One input's time `t` (of `from`) on the output timeline in `to`: the input's
// anchor lands at `offset`. Missing stays missing; empty when not representable.
std::optional<std::int64_t> retimed(std::int64_t t, AVRational from, AVRational to, std::int64_t anchor,
                                    std::int64_t offset) {
  if (t == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  const auto us = rescaled_time(t, from, kMicroseconds);
  if (!us) return std::nullopt;
  const auto relative = checked_sub(*us, anchor);
  if (!relative) return std::nullopt;
  const auto placed = checked_add(offset, *relative);
  if (!placed) return std::nullopt;
  return rescaled_time(*placed, kMicroseconds, to);
}

// The state that lives from the first input to the end of the join.
class PacketJoin {
 public:
  PacketJoin(ffmpeg::MuxedOutput& output, const std::vector<TemplateStream>& template_streams, bool validate,
             JoinCounters& counters)
      : output_(output),
        template_streams_(template_streams),
        streams_(template_streams.size()),
        validate_(validate),
        counters_(counters) {
    counters_.written_per_stream.assign(validate ? streams_ : 0, 0);
    last_dts_.assign(streams_, AV_NOPTS_VALUE);
    last_audio_end_.assign(streams_, AV_NOPTS_VALUE);
    clocks_.resize(streams_);
  }

  // Empty text on success, else the failure report.
  std::optional<JoinerReport> run(const std::vector<JoinInput>& inputs, std::int64_t first_offset_us,
                                  const JoinProgress& progress);

 private:
  int write(AVPacket* packet) {
    const int position = packet->stream_index;
    if (position < 0 || static_cast<std::size_t>(position) >= streams_) return AVERROR_INVALIDDATA;
    const int status = av_interleaved_write_frame(output_.context(), packet);
    if (status >= 0 && validate_) ++counters_.written_per_stream[position];
    return status;
  }

  // 0, or negative after setting the failure state.
  int join_input(std::size_t index, const JoinInput& input, bool first_input);
  void fail(int error) {
    failed_ = true;
    error_ = error;
  }
  void fail_input(std::size_t index, int error) {
    fail(error);
    context_ = JoinFailureContext{};
    context_.input_index = index;
  }

  ffmpeg::MuxedOutput& output_;
  const std::vector<TemplateStream>& template_streams_;
  std::size_t streams_;
  bool validate_;
  JoinCounters& counters_;
  std::vector<std::int64_t> last_dts_;
  std::vector<std::int64_t> last_audio_end_;
  std::deque<ffmpeg::ReorderedVideoDecodeClock> clocks_;  // the clock holds a move-only queue
  std::int64_t offset_ = 0;
  bool failed_ = false;
  int error_ = 0;
  JoinFailureContext context_;
};

int PacketJoin::join_input(std::size_t index, const JoinInput& input, bool first_input) {
  // An input that no longer opens fails without an FFmpeg reason of its own.
  ffmpeg::FormatInputHandle opened;
  if (ffmpeg::open_local_input(opened, input.path) < 0 || avformat_find_stream_info(opened.get(), nullptr) < 0) {
    fail_input(index, 0);
    return -1;
  }
  AVFormatContext* in = opened.get();

  // The file must still be what the checking phase saw.
  std::vector<unsigned> travelling;
  bool same = join_streams(in, output_.context()->oformat, travelling).empty() && travelling == input.streams &&
              travelling.size() == streams_;
  for (std::size_t k = 0; same && k < travelling.size(); ++k) {
    if (travelling[k] >= in->nb_streams) {
      same = false;
      break;
    }
    payload::recover_artwork_dimensions(in->streams[travelling[k]]);
    same = compatible_streams(*template_streams_[k].parameters, *in->streams[travelling[k]]->codecpar);
  }
  if (!same) {
    fail_input(index, AVERROR_INVALIDDATA);
    return AVERROR_INVALIDDATA;
  }

  std::vector<int> position_of(in->nb_streams, -1);
  for (std::size_t k = 0; k < travelling.size(); ++k) position_of[travelling[k]] = static_cast<int>(k);
  std::vector<bool> seen(streams_, false);
  std::vector<bool> audio_started(streams_, false);
  std::vector<std::vector<std::uint8_t>> hevc_state(streams_);
  const std::int64_t anchor = timing_anchor(input.timing);

  ffmpeg::PacketHandle packet(av_packet_alloc());
  int read = packet ? 0 : AVERROR(ENOMEM);
  while (packet && (read = ffmpeg::read_packet(in, packet.get())) >= 0) {
    // A stream that appeared after the stream information was read is no stream the check saw.
    const int source_index = packet->stream_index;
    if (source_index < 0 || static_cast<std::size_t>(source_index) >= position_of.size()) {
      fail_input(index, AVERROR_INVALIDDATA);
      return AVERROR_INVALIDDATA;
    }
    AVStream* source = in->streams[source_index];
    const int position = position_of[source_index];
    if (position < 0 || is_artwork(source)) {
      av_packet_unref(packet.get());
      continue;
    }
    const AVStream* target = output_.context()->streams[position];
    const AVCodecParameters& parameters = *source->codecpar;
    const bool first_packet = !seen[position];

    bool announced = false;
    int status = bitstream::prepare_hevc_matroska_packet(*packet, parameters, *target->codecpar, hevc_state[position],
                                                         first_packet, announced);
    if (status == 0 && first_packet && parameters.codec_id == AV_CODEC_ID_H264 &&
        !boundary::repeat_keyframe_headers(packet.get(), &parameters)) {
      status = AVERROR_INVALIDDATA;
    }
    seen[position] = true;
    if (announced) ++counters_.hevc_parameter_announcements;

    const auto pts = retimed(packet->pts, source->time_base, target->time_base, anchor, offset_);
    const auto dts = retimed(packet->dts, source->time_base, target->time_base, anchor, offset_);
    const auto duration = rescaled_time(packet->duration, source->time_base, target->time_base);
    if (status == 0 && (!pts || !dts || !duration)) status = AVERROR_INVALIDDATA;
    packet->pts = pts.value_or(AV_NOPTS_VALUE);
    packet->dts = dts.value_or(AV_NOPTS_VALUE);
    packet->duration = duration.value_or(0);
    packet->stream_index = position;

    const bool hevc = parameters.codec_id == AV_CODEC_ID_HEVC;
    bool keep = true;
    std::int64_t audio_end = AV_NOPTS_VALUE;
    if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && !hevc) {
      const std::int64_t repaired = repaired_decode_timestamp(packet->pts, packet->dts, packet->duration,
                                                              last_dts_[position], parameters.video_delay);
      if (repaired != packet->dts) ++counters_.decode_timestamps_repaired;
      packet->dts = repaired;
      last_dts_[position] = repaired;
    } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO) {
      if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
      bool started = audio_started[position];
      std::int64_t last_end = last_audio_end_[position];
      if (last_end != AV_NOPTS_VALUE && payload::pcm_sample_frame_bytes(&parameters) > 0) {
        last_end = saturating_sub(last_end, av_rescale_q(kPcmRoundingUs, kMicroseconds, target->time_base));
      }
      keep = !drops_overlapping_audio(first_input, started, packet->dts, last_end);
      audio_started[position] = started;
      audio_end = audio_packet_end(packet->dts, packet->duration);
    }
    packet->pos = -1;

    if (status == 0 && !keep) {
      ++counters_.audio_overlap_packets_dropped;
      av_packet_unref(packet.get());
      continue;
    }
    context_.input_index = index;
    context_.stream_index = position;
    context_.pts = packet->pts;
    context_.dts = packet->dts;
    context_.base_us = anchor;
    context_.cumulative_us = offset_;
    context_.video_first_us = input.timing.video_first_us.value_or(AV_NOPTS_VALUE);
    context_.video_end_us = input.timing.video_end_us.value_or(AV_NOPTS_VALUE);
    context_.media_type = parameters.codec_type;
    context_.disposition = source->disposition;
    if (status != 0) {
      fail(status);
      return status;
    }
    // Matroska reads an Opus track earlier by its CodecDelay: written later by
    // as much, the audio keeps its place beside the video in every join.
    if (parameters.codec_type == AVMEDIA_TYPE_AUDIO) payload::compensate_matroska_read_delay(*packet, target);
    const auto writer = [this](AVPacket* written) { return write(written); };
    status = hevc ? clocks_[position].push(packet.get(), ffmpeg::default_frame_duration(in, source, target->time_base),
                                           writer)
                  : write(packet.get());
    av_packet_unref(packet.get());
    if (status < 0) {
      fail(status);
      return status;
    }
    if (audio_end != AV_NOPTS_VALUE) last_audio_end_[position] = audio_end;
    ++counters_.packets_written;
  }
  if (read != AVERROR_EOF) {
    fail_input(index, read);
    return read;
  }
  return 0;
}

std::optional<JoinerReport> PacketJoin::run(const std::vector<JoinInput>& inputs, std::int64_t first_offset_us,
                                            const JoinProgress& progress) {
  offset_ = first_offset_us;
  for (std::size_t i = 0; i < inputs.size() && !failed_; ++i) {
    if (progress) progress("joining", i, inputs.size());
    if (join_input(i, inputs[i], i == 0) < 0) break;
    if (i + 1 < inputs.size()) {
      const auto next = next_offset(offset_, inputs[i].timing);
      if (!next) {
        fail_input(i + 1, AVERROR_INVALIDDATA);
        break;
      }
      offset_ = *next;
    }
  }
  int error = 0;
  if (!failed_) {
    const auto writer = [this](AVPacket* written) { return write(written); };
    for (ffmpeg::ReorderedVideoDecodeClock& clock : clocks_) {
      while (!clock.empty() && error >= 0) error = clock.write_front(writer);
      if (error < 0) break;
    }
    if (error >= 0) error = av_write_trailer(output_.context());
    // The work file's first write error surfaces here: a failed write is never a joined file.
    const int closed = output_.close_file();
    if (error >= 0 && closed < 0) error = closed;
    if (error < 0) {
      context_ = JoinFailureContext{};
      fail(error);
    }
  }
  if (!failed_) return std::nullopt;
  return packet_write_failure_report(context_, error_);
}

}  // namespace

JoinerReport packet_write_failure_report(const JoinFailureContext& context, int error) {
  JoinerReport report;
  report.error = "packet write failed";
  report.packet_failure = JoinPacketFailure{context, error < 0 ? ffmpeg::error_text(error) : std::string()};
  return report;
}

void TemplateStream::ParametersFree::operator()(AVCodecParameters* parameters) const {
  avcodec_parameters_free(&parameters);
}

std::optional<JoinerReport> join_packets(ffmpeg::MuxedOutput& output,
                                         const std::vector<TemplateStream>& template_streams,
                                         const std::vector<JoinInput>& inputs, std::int64_t first_offset_us,
                                         bool validate, const JoinProgress& progress, JoinCounters& counters) {
  PacketJoin join(output, template_streams, validate, counters);
  return join.run(inputs, first_offset_us, progress);
}

}  // namespace veltrane::media::convert
