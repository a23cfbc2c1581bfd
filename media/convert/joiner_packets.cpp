#include "media/convert/joiner_packets.h"

#include <algorithm>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "media/boundary/keyframe_headers.h"
#include "media/convert/joiner_inputs_ahead.h"
#include "media/copy/delivered_picture_times.h"
#include "media/copy/window_times.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"
#include "media/foundation/payload/audio_run.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_samples.h"

namespace veltrane::media::convert {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// How much later than its video an input's audio may end for its last frame
// to be the one straddling the cut (Matroska's rounding of both ends aside).
constexpr std::int64_t kStraddleRoundingUs = 2000;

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

// The input's video end on the output timeline, where its audio runs past it
// by less than `frame_us`: that last frame straddles the cut the input was
// made with. Empty otherwise (no video, audio meant to run on, or PCM, which
// is cut at its samples).
std::optional<std::int64_t> straddle_end(const JoinInput& input, std::int64_t anchor, std::int64_t offset,
                                         std::int64_t frame_us, const AVCodecParameters& parameters) {
  if (input.audio_to_end || !input.timing.video_end_us || frame_us <= 0 ||
      payload::pcm_sample_frame_bytes(&parameters) > 0) {
    return std::nullopt;
  }
  const std::int64_t overhang = saturating_sub(input.timing.end_us, *input.timing.video_end_us);
  if (overhang >= saturating_add(frame_us, kStraddleRoundingUs)) return std::nullopt;
  return checked_add(offset, saturating_sub(*input.timing.video_end_us, anchor));
}

// The state that lives from the first input to the end of the join.
class PacketJoin {
 public:
  PacketJoin(ffmpeg::MuxedOutput& output, const std::vector<TemplateStream>& template_streams, bool validate,
             JoinCounters& counters, const copy::DeliveredPictureRetiming* pictures, std::size_t opened_ahead,
             bool hold_parameter_sets)
      : opened_ahead_(opened_ahead),
        output_(output),
        template_streams_(template_streams),
        streams_(template_streams.size()),
        validate_(validate),
        counters_(counters),
        pictures_(pictures) {
    counters_.written_per_stream.assign(validate ? streams_ : 0, 0);
    last_dts_.assign(streams_, AV_NOPTS_VALUE);
    for (const TemplateStream& stream : template_streams) audio_.emplace_back(stream.parameters->sample_rate);
    pcm_end_us_.assign(streams_, std::nullopt);
    clocks_.resize(streams_);
    held_sets_.resize(streams_);
    for (std::size_t k = 0; hold_parameter_sets && k < streams_; ++k) {
      held_sets_[k].emplace(*output_.context()->streams[k]->codecpar);
    }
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
  int join_input(std::size_t index, const JoinInput& input, InputsOpenedAhead& opens);
  void fail(int error) {
    failed_ = true;
    error_ = error;
  }
  void fail_input(std::size_t index, int error) {
    fail(error);
    context_ = JoinFailureContext{};
    context_.input_index = index;
  }

  std::size_t opened_ahead_;
  ffmpeg::MuxedOutput& output_;
  const std::vector<TemplateStream>& template_streams_;
  std::size_t streams_;
  bool validate_;
  JoinCounters& counters_;
  const copy::DeliveredPictureRetiming* pictures_;
  std::int64_t origin_us_ = 0;  // where the first input's first picture lands
  std::vector<std::int64_t> last_dts_;
  std::vector<payload::AudioRun> audio_;  // the audio written to each output stream, as it is heard
  std::vector<std::optional<std::int64_t>> pcm_end_us_;  // where the last packet written ends by its time
  std::deque<ffmpeg::ReorderedVideoDecodeClock> clocks_;  // the clock holds a move-only queue
  std::vector<std::optional<boundary::HeldParameterSets>> held_sets_;  // per output stream, when asked for
  std::int64_t offset_ = 0;
  bool failed_ = false;
  int error_ = 0;
  JoinFailureContext context_;
};

int PacketJoin::join_input(std::size_t index, const JoinInput& input, InputsOpenedAhead& opens) {
  // An input that no longer opens fails without an FFmpeg reason of its own.
  // Opened as the timing scan opened it, so its packets carry the same times.
  ffmpeg::FormatInputHandle opened = opens.take(index).input;
  if (!opened) {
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
  std::vector<bool> audio_leads(streams_, true);
  std::vector<std::int64_t> seam_drift_us(streams_, 0);
  std::vector<std::vector<std::uint8_t>> hevc_state(streams_);
  const std::int64_t anchor = timing_anchor(input.timing);
  // The stream the delivered pictures' times place, and its packets read so far.
  const int pictured = pictures_ != nullptr ? ffmpeg::primary_video_stream(in) : -1;
  std::size_t pictures_read = 0;

  ffmpeg::PacketHandle packet(av_packet_alloc());
  int read = packet ? 0 : AVERROR(ENOMEM);
  ffmpeg::ContinuousAudioReader reader(in);
  while (packet && (read = reader.read(packet.get())) >= 0) {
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
    if (status == 0 && held_sets_[position] && !held_sets_[position]->carry(packet.get())) status = AVERROR(ENOMEM);

    const std::int64_t source_time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const std::int64_t source_duration = packet->duration;
    // Marked here, on its source's clock, a partial last frame plays and
    // straddles the input's end for its own length below.
    if (status == 0 &&
        !output_.hand_over_played_samples(*packet, parameters,
                                          payload::recorded_played_samples(*packet, parameters, source->time_base))) {
      status = AVERROR(ENOMEM);
    }
    const bool placed_by_table = source_index == pictured;
    if (placed_by_table) {
      // Its own time in the table: where the first input's first picture
      // lands, plus the table's ticks from it on the output's clock.
      const auto placed = pictures_->place(index, pictures_read++, source_time, target->time_base);
      if (status == 0 && !placed) status = AVERROR_INVALIDDATA;
      const std::int64_t origin = av_rescale_q(origin_us_, kMicroseconds, target->time_base);
      packet->pts = placed ? origin + placed->pts : AV_NOPTS_VALUE;
      packet->dts = placed ? origin + placed->dts : AV_NOPTS_VALUE;
      packet->duration = placed ? placed->duration : 0;
    } else {
      const auto pts = retimed(packet->pts, source->time_base, target->time_base, anchor, offset_);
      const auto dts = retimed(packet->dts, source->time_base, target->time_base, anchor, offset_);
      const auto duration = rescaled_time(packet->duration, source->time_base, target->time_base);
      if (status == 0 && (!pts || !dts || !duration)) status = AVERROR_INVALIDDATA;
      packet->pts = pts.value_or(AV_NOPTS_VALUE);
      packet->dts = dts.value_or(AV_NOPTS_VALUE);
      packet->duration = duration.value_or(0);
    }
    packet->stream_index = position;

    const bool hevc = parameters.codec_id == AV_CODEC_ID_HEVC;
    bool keep = true;
    if (placed_by_table) {
      if (!hevc) last_dts_[position] = packet->dts;
    } else if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && !hevc) {
      const std::int64_t repaired = repaired_decode_timestamp(packet->pts, packet->dts, packet->duration,
                                                              last_dts_[position], parameters.video_delay);
      if (repaired != packet->dts) ++counters_.decode_timestamps_repaired;
      packet->dts = repaired;
      last_dts_[position] = repaired;
    } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && status == 0) {
      if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
      const auto natural = retimed(source_time, source->time_base, kMicroseconds, anchor, offset_);
      if (natural && *natural != AV_NOPTS_VALUE) {
        const std::int64_t duration_us = rescaled_time(source_duration, source->time_base, kMicroseconds).value_or(0);
        const std::int64_t half = payload::audio_half_frame_us(*packet, parameters, duration_us);
        const std::int64_t frame = payload::audio_packet_us(*packet, parameters, duration_us);
        const std::optional<std::int64_t> video_end = straddle_end(input, anchor, offset_, frame, parameters);
        // Interleaved PCM is cut at its samples: it keeps its own times, as its
        // pictures do, and only what overlaps the end of the packet before by
        // those times goes.
        const bool pcm = payload::pcm_sample_frame_bytes(&parameters) > 0;
        const std::optional<std::int64_t> written_end = pcm ? pcm_end_us_[position] : audio_[position].end_us();
        const std::int64_t shifted = saturating_add(*natural, seam_drift_us[position]);
        const AudioPlacement placement =
            place_joined_audio(shifted, written_end, half, audio_leads[position], video_end);
        if (placement == AudioPlacement::left_out) {
          keep = false;
        } else {
          const std::int64_t placed = placement == AudioPlacement::back_to_back && !pcm ? *written_end : shifted;
          if (audio_leads[position]) seam_drift_us[position] = saturating_sub(placed, *natural);
          audio_leads[position] = false;
          packet->pts = av_rescale_q(placed, kMicroseconds, target->time_base);
          packet->dts = packet->pts;
          // Followed as the file will hold it, in its own time base: the
          // output check reads back the same times and must find the same.
          audio_[position].follow(av_rescale_q(packet->pts, target->time_base, kMicroseconds),
                                  payload::audio_packet_played_samples(*packet, parameters), duration_us, half);
          pcm_end_us_[position] = saturating_add(placed, std::max<std::int64_t>(frame, 1));
        }
      } else {
        audio_leads[position] = false;
      }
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
  origin_us_ = first_offset_us;
  std::vector<std::string> paths;
  for (const JoinInput& input : inputs) paths.push_back(input.path);
  InputsOpenedAhead opens(paths, opened_ahead_);
  for (std::size_t i = 0; i < inputs.size() && !failed_; ++i) {
    if (progress) progress("joining", i, inputs.size());
    if (join_input(i, inputs[i], opens) < 0) break;
    if (i + 1 < inputs.size()) {
      // With the delivered pictures' times each input starts where its first
      // picture's time says, not where the spans before it add up to.
      std::optional<std::int64_t> next;
      if (pictures_ == nullptr) {
        next = next_offset(offset_, inputs[i].timing);
      } else if (const auto start = rescaled_time(pictures_->input_start(i + 1), pictures_->times().clock,
                                                  kMicroseconds)) {
        next = checked_add(origin_us_, *start);
      }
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
  if (!failed_) {
    if (validate_) {
      for (const payload::AudioRun& run : audio_) {
        counters_.audio_breaks_per_stream.push_back(run.breaks());
        counters_.audio_drift_per_stream.push_back(run.worst_drift_us());
      }
    }
    return std::nullopt;
  }
  return packet_write_failure_report(context_, error_);
}

}  // namespace

JoinerReport packet_write_failure_report(const JoinFailureContext& context, int error) {
  JoinerReport report;
  report.error = "packet write failed";
  report.packet_failure = JoinPacketFailure{context, error < 0 ? ffmpeg::error_text(error) : std::string(), error};
  return report;
}

std::optional<JoinerReport> join_packets(ffmpeg::MuxedOutput& output,
                                         const std::vector<TemplateStream>& template_streams,
                                         const std::vector<JoinInput>& inputs, std::int64_t first_offset_us,
                                         bool validate, const JoinProgress& progress, JoinCounters& counters,
                                         const copy::DeliveredPictureRetiming* pictures, std::size_t opened_ahead,
                                         bool hold_parameter_sets) {
  PacketJoin join(output, template_streams, validate, counters, pictures, opened_ahead, hold_parameter_sets);
  return join.run(inputs, first_offset_us, progress);
}

}  // namespace veltrane::media::convert
