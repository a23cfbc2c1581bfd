// The packet copy of a remux: one pass over the input in file order, each
// packet moved into the output with the fix-ups its container needs.
#include <algorithm>
#include <climits>
#include <cstring>

#include "media/convert/followed_input.h"
#include "media/convert/remux_state.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/payload/audio_run.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_matroska.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::convert {
namespace {

int fail(RemuxRun& run, int status, const char* phase, int stream) {
  run.failure.phase = phase;
  run.failure.stream = stream;
  return status;
}

bool rescale_checked(std::int64_t& value, AVRational from, AVRational to) {
  if (value == AV_NOPTS_VALUE || av_cmp_q(from, to) == 0) return true;
  const std::int64_t rescaled = av_rescale_q(value, from, to);
  if (rescaled == INT64_MIN) return false;
  value = rescaled;
  return true;
}

bool rescale_packet(AVPacket* packet, AVRational from, AVRational to) {
  return rescale_checked(packet->pts, from, to) && rescale_checked(packet->dts, from, to) &&
         rescale_checked(packet->duration, from, to);
}

bool is_matroska(const RemuxRun& run) { return run.container == OutputContainer::matroska; }

// HEVC stored with length fields going into a transport stream. The muxer's
// own Annex-B conversion would put the track's one configuration in front of
// the slices of every random-access picture, behind the sets that picture
// carries in band: a copied group behind a re-encoded one would then decode
// under the other group's sets (its reordering among them). Framed here, each
// key picture is led by the sets in force for it, and the muxer adds nothing.
bool hevc_framed_for_transport(const RemuxRun& run, const AVCodecParameters& input) {
  return input.codec_id == AV_CODEC_ID_HEVC && !run.broadcast && bitstream::hevc_nal_length_size(input) > 0 &&
         (run.container == OutputContainer::mpegts || run.container == OutputContainer::topfield_rec);
}

bool hevc_into_apple(const RemuxRun& run, const AVCodecParameters& output) {
  return output.codec_id == AV_CODEC_ID_HEVC &&
         (run.container == OutputContainer::mp4 || run.container == OutputContainer::mov);
}

// Writes one packet whose times are in `time_base` into output stream `out`.
int final_write(RemuxRun& run, AVPacket* packet, int in, int out, AVRational time_base, const char* phase,
                bool from_clock) {
  AVFormatContext* muxer = run.output.context();
  AVStream* stream = muxer->streams[out];
  RemuxOutputStream& plan = run.outputs[static_cast<std::size_t>(out)];
  run.failure.phase = phase;
  run.failure.stream = out;
  if (!run.output.muxed().hand_over_played_samples(
          *packet, *stream->codecpar, payload::recorded_played_samples(*packet, *stream->codecpar, time_base))) {
    av_packet_unref(packet);
    return AVERROR(ENOMEM);
  }
  if (!rescale_packet(packet, time_base, stream->time_base)) {
    av_packet_unref(packet);
    return AVERROR_INVALIDDATA;
  }
  const AVCodecParameters* parameters = stream->codecpar;
  if (is_matroska(run)) {
    // Matroska stores presentation times only; lavf derives what it needs.
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->codec_id != AV_CODEC_ID_HEVC) {
      packet->dts = AV_NOPTS_VALUE;
    }
    // Matroska reads an Opus track earlier by its CodecDelay: written later
    // by as much, the audio keeps its place beside the video.
    if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) payload::compensate_matroska_read_delay(*packet, stream);
  } else {
    if (!from_clock && !run.broadcast) {
      RemuxPacketTimes times{packet->pts, packet->dts, packet->duration};
      // Reordered video read without decode times (Matroska gives none until
      // its reader has seen the reorder depth) starts that depth before its
      // first picture in every container: a start at 0 would push the
      // pictures after it later, and the first picture's gap would grow.
      const bool reordered_video = parameters->codec_type == AVMEDIA_TYPE_VIDEO;
      if (!repair_remux_timestamps(times, plan.last_dts, reordered_video, parameters->video_delay)) {
        av_packet_unref(packet);
        return AVERROR_INVALIDDATA;
      }
      packet->pts = times.pts;
      packet->dts = times.dts;
    }
    if (packet->dts != AV_NOPTS_VALUE) plan.last_dts = packet->dts;
    run.failure.size = packet->size;
    run.failure.prefix = packet->size > 3 ? (std::uint32_t{packet->data[0]} << 24 | std::uint32_t{packet->data[1]} << 16 |
                                             std::uint32_t{packet->data[2]} << 8 | std::uint32_t{packet->data[3]})
                                          : 0;
  }
  packet->stream_index = out;
  packet->pos = -1;
  int status = 0;
  if (is_matroska(run) && !run.hevc_in_matroska) {
    status = av_write_frame(muxer, packet);
    av_packet_unref(packet);
  } else {
    status = av_interleaved_write_frame(muxer, packet);
  }
  if (status >= 0) ++run.inputs[static_cast<std::size_t>(in)].accounted;
  return status;
}

// MPEG-4 Part 2 into a container with no place for a stream's configuration
// (program and transport streams): every key picture that does not carry the
// video object layer header in band gets the one in force put in front of it,
// so a reader starting there can decode. An encoder writing for a container
// with global headers leaves that header in the configuration alone.
bool mpeg4_headers_in_band(const RemuxRun& run, const AVCodecParameters& output) {
  return output.codec_id == AV_CODEC_ID_MPEG4 &&
         (run.container == OutputContainer::mpeg_ps || run.container == OutputContainer::mpegts ||
          run.container == OutputContainer::topfield_rec);
}

int add_mpeg4_headers(RemuxRun& run, AVPacket* packet, int in, int out) {
  RemuxInputStream& plan = run.inputs[static_cast<std::size_t>(in)];
  run.failure.phase = "mpeg4-headers";
  run.failure.stream = out;
  const auto configuration_of = [](const std::uint8_t* bytes, std::size_t size) {
    const Mpeg4HeaderPresence presence = mpeg4_header_presence(bytes, size);
    return presence.configuration && !presence.picture;
  };
  if (!plan.mpeg4_configuration_read) {
    plan.mpeg4_configuration_read = true;
    const AVCodecParameters* source = run.input->streams[in]->codecpar;
    const auto size = static_cast<std::size_t>(std::max(source->extradata_size, 0));
    if (configuration_of(source->extradata, size)) {
      plan.mpeg4_configuration.assign(source->extradata, source->extradata + size);
    }
  }
  std::size_t size = 0;
  const std::uint8_t* changed = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (configuration_of(changed, size)) plan.mpeg4_configuration.assign(changed, changed + size);
  if ((packet->flags & AV_PKT_FLAG_KEY) == 0 || packet->size <= 0 || plan.mpeg4_configuration.empty()) return 0;
  if (mpeg4_header_presence(packet->data, static_cast<std::size_t>(packet->size)).configuration) return 0;
  const std::vector<std::uint8_t>& header = plan.mpeg4_configuration;
  if (header.size() > static_cast<std::size_t>(INT_MAX - packet->size)) return AVERROR_INVALIDDATA;
  const int old_size = packet->size;
  if (const int status = av_grow_packet(packet, static_cast<int>(header.size())); status < 0) return status;
  std::memmove(packet->data + header.size(), packet->data, static_cast<std::size_t>(old_size));
  std::memcpy(packet->data, header.data(), header.size());
  return 0;
}

// A work file's packet on its source's clock: its times and duration in
// that clock, which becomes the time base they are read in. The stream the
// delivered pictures' times place takes its times from them, on the output
// stream's own clock, from where the input shows its first picture. 0; 1 for
// an audio packet its clock leaves out; or AVERROR_INVALIDDATA for a packet
// that is not the one the table expects.
int restore_source_clock(RemuxRun& run, RemuxInputStream& plan, int out, const AVStream& input, AVPacket* packet,
                         AVRational& time_base) {
  if (!plan.pictures && run.work_shift_us != 0) {
    const std::int64_t shift = av_rescale_q(run.work_shift_us, AVRational{1, 1000000}, time_base);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= shift;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= shift;
  }
  if (plan.pictures) {
    const AVRational to = run.output.context()->streams[out]->time_base;
    const std::int64_t shown =
        packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(packet->pts, time_base, input.time_base);
    const auto placed = plan.pictures->place(0, plan.pictures_read++, shown, to);
    if (!placed) return AVERROR_INVALIDDATA;
    const std::int64_t anchor = av_rescale_q(plan.pictures_anchor_ns, kNanoseconds, to);
    packet->pts = anchor + placed->pts;
    packet->dts = anchor + placed->dts;
    packet->duration = placed->duration;
    time_base = to;
  } else if (plan.video_clock) {
    VideoClockRestore& clock = *plan.video_clock;
    const std::int64_t own_duration = av_rescale_q(packet->duration, time_base, clock.clock());
    packet->dts = clock.restore(packet->dts, time_base);
    packet->pts = clock.restore(packet->pts, time_base);
    packet->duration = clock.last_on_grid() ? clock.frame_duration() : own_duration;
    time_base = clock.clock();
  } else if (plan.audio_clock) {
    AudioClockRestore& clock = *plan.audio_clock;
    const std::int64_t samples = payload::audio_packet_played_samples(*packet, *input.codecpar);
    const std::int64_t own_duration = av_rescale_q(packet->duration, time_base, clock.clock());
    const std::int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    packet->pts =
        clock.restore(t, time_base, samples, packet->duration, payload::audio_packet_samples(*packet, *input.codecpar));
    packet->dts = packet->pts;
    packet->duration = clock.played() > 0 ? clock.played() : own_duration;
    time_base = clock.clock();
    if (clock.left_out()) return 1;
  }
  return 0;
}

int dispatch(RemuxRun& run, AVPacket* packet, int in, int out, AVRational time_base, const char* phase) {
  AVStream* output_stream = run.output.context()->streams[out];
  AVStream* input_stream = run.input->streams[in];
  RemuxInputStream& plan = run.inputs[static_cast<std::size_t>(in)];
  if (const int status = restore_source_clock(run, plan, out, *input_stream, packet, time_base); status != 0) {
    av_packet_unref(packet);
    if (status > 0) return 0;
    return fail(run, status, "delivered-picture-times", out);
  }
  if (mpeg4_headers_in_band(run, *output_stream->codecpar)) {
    if (const int status = add_mpeg4_headers(run, packet, in, out); status < 0) {
      av_packet_unref(packet);
      return status;
    }
  }
  bool clocked = false;
  if (hevc_framed_for_transport(run, *input_stream->codecpar)) {
    AVCodecParameters annexb{};
    annexb.codec_type = AVMEDIA_TYPE_VIDEO;
    annexb.codec_id = AV_CODEC_ID_HEVC;
    bool changed = false;
    const int status = bitstream::prepare_hevc_matroska_packet(*packet, *input_stream->codecpar, annexb,
                                                               plan.hevc_state, plan.hevc_first, changed);
    if (status < 0) {
      av_packet_unref(packet);
      return fail(run, status, "hevc-annexb-framing", out);
    }
    plan.hevc_first = false;
  } else if (is_matroska(run) && output_stream->codecpar->codec_id == AV_CODEC_ID_HEVC) {
    bool changed = false;
    const int status = bitstream::prepare_hevc_matroska_packet(
        *packet, *input_stream->codecpar, *output_stream->codecpar, plan.hevc_state, plan.hevc_first, changed);
    if (status < 0) {
      av_packet_unref(packet);
      return status;
    }
    plan.hevc_first = false;
    clocked = true;
  } else if (run.input_matroska && (plan.delivery.filter || hevc_into_apple(run, *output_stream->codecpar))) {
    // Matroska gives presentation times only: HEVC into MP4/MOV takes its
    // decode times from the clock whether its parameter sets travel in band
    // or in the sample entry.
    clocked = true;
  }
  if (!clocked) return final_write(run, packet, in, out, time_base, phase, false);

  RemuxOutputStream& target = run.outputs[static_cast<std::size_t>(out)];
  run.failure.phase = "hevc-decode-clock";
  run.failure.stream = out;
  if (!rescale_packet(packet, time_base, output_stream->time_base) || packet->pts == AV_NOPTS_VALUE) {
    av_packet_unref(packet);
    return AVERROR_INVALIDDATA;
  }
  const AVRational output_base = output_stream->time_base;
  return target.clock.push(packet, target.fallback_duration, [&run, in, out, output_base, phase](AVPacket* queued) {
    return final_write(run, queued, in, out, output_base, phase, true);
  });
}

// Takes what a delivery filter holds out of it; `phase` names its writes.
int drain_delivery(RemuxRun& run, int in, bool flushing, const char* phase) {
  RemuxInputStream& plan = run.inputs[static_cast<std::size_t>(in)];
  const int out = plan.output_index;
  const AVRational filtered = plan.delivery.filter->time_base_out;
  const Hvc1PacketWriter writer = [&run, in, out, filtered, phase](AVPacket* packet) {
    return dispatch(run, packet, in, out, filtered, phase);
  };
  Hvc1DrainStep step = Hvc1DrainStep::none;
  const int status = drain_hvc1_delivery(plan.delivery, flushing, run.filtered.get(), writer, &step);
  if (status >= 0) return status;
  switch (step) {
    case Hvc1DrainStep::prepare: return fail(run, status, "hvc1-packet-prepare", out);
    case Hvc1DrainStep::configuration_change: return fail(run, status, "hvc1-configuration-change", out);
    case Hvc1DrainStep::write: return status;  // the write recorded where
    default: return fail(run, status, phase, out);
  }
}

// Text subtitles re-encoded for the target (mov_text for MP4/MOV, ASS for
// Matroska). 1: the packet is dropped; 0: converted; negative: failure.
int convert_subtitle(RemuxRun& run, AVPacket* packet, int in) {
  RemuxInputStream& plan = run.inputs[static_cast<std::size_t>(in)];
  AVSubtitle subtitle{};
  int produced = 0;
  int status = avcodec_decode_subtitle2(plan.subtitle_decoder.get(), &subtitle, &produced, packet);
  if (status < 0) return fail(run, status, "subtitle-decode", in);
  struct Freed {
    AVSubtitle* subtitle;
    ~Freed() { avsubtitle_free(subtitle); }
  } freed{&subtitle};
  if (produced == 0) {
    if (plan.subtitle_from_mov_text) return 1;  // an empty sample between cues
    return fail(run, AVERROR_INVALIDDATA, "subtitle-decode", in);
  }
  if (subtitle.num_rects == 0 && plan.subtitle_from_mov_text) return 1;
  // The encoder takes an int size: a buffer past INT_MAX cannot be handed over.
  const std::int64_t wanted = std::max<std::int64_t>(std::int64_t{packet->size} * 8 + 4096, 1048576);
  if (wanted > INT_MAX) return fail(run, AVERROR_INVALIDDATA, "subtitle-encode", in);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(wanted), 0);
  status = avcodec_encode_subtitle(plan.subtitle_encoder.get(), buffer.data(), static_cast<int>(wanted), &subtitle);
  if (status < 0) return fail(run, status, "subtitle-encode", in);
  ffmpeg::PacketHandle encoded(av_packet_alloc());
  if (!encoded || av_new_packet(encoded.get(), status) < 0) {
    return fail(run, AVERROR(ENOMEM), "subtitle-packet-allocation", in);
  }
  std::memcpy(encoded->data, buffer.data(), static_cast<std::size_t>(status));
  encoded->pts = packet->pts;
  encoded->dts = packet->dts;
  encoded->duration = packet->duration;
  encoded->stream_index = packet->stream_index;
  encoded->flags = packet->flags;
  av_packet_unref(packet);
  av_packet_move_ref(packet, encoded.get());
  ++run.subtitle_packets_converted;
  return 0;
}

int copy_packet(RemuxRun& run, AVPacket* packet) {
  const int in = packet->stream_index;
  if (in < 0 || static_cast<std::size_t>(in) >= run.inputs.size()) {
    return AVERROR_INVALIDDATA;  // the failure record says so
  }
  RemuxInputStream& plan = run.inputs[static_cast<std::size_t>(in)];
  if (plan.output_index < 0) return 0;
  const AVStream* input_stream = run.input->streams[in];
  if (run.broadcast) {
    if (packet->flags & AV_PKT_FLAG_CORRUPT) {
      return fail(run, AVERROR_INVALIDDATA, "corrupt-source-packet-use-damaged-recording-recovery", in);
    }
    if (run.validate) plan.broadcast.add(packet, input_stream->time_base);
  }
  if (is_matroska(run) && input_stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
      (input_stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    ++plan.accounted;  // the picture travels as the attachment
    return 0;
  }
  if (plan.subtitle_encoder) {
    const int status = convert_subtitle(run, packet, in);
    if (status != 0) return status > 0 ? 0 : status;
  }
  // The payload fingerprints serve the read-back audit only.
  if (run.validate && plan.bitstream_audio) {
    plan.bitstream_audit.add(packet->data, static_cast<std::size_t>(packet->size));
  }
  if (run.validate && plan.container_renamed) {
    plan.renamed_audit.add(packet->data, static_cast<std::size_t>(packet->size));
  }
  if (plan.pcm_bluray) {
    if (run.validate) plan.pcm_audit.add(packet->data, static_cast<std::size_t>(packet->size));
    run.failure.size = packet->size;
    if (!payload::restore_pcm_bluray_packet(packet, input_stream->codecpar, plan.pcm_layout)) {
      return fail(run, AVERROR_INVALIDDATA, "pcm-bluray-repack", in);
    }
  }
  const int out = plan.output_index;
  if (!plan.delivery.filter) {
    return dispatch(run, packet, in, out, input_stream->time_base, "packet-write");
  }
  if (const int status = refresh_hvc1_delivery_filter(input_stream, packet, &plan.delivery.filter); status != 0) {
    return fail(run, status, "hvc1-filter-refresh", out);
  }
  if (const int status = av_bsf_send_packet(plan.delivery.filter.get(), packet); status < 0) {
    return fail(run, status, "hvc1-filter-send", out);
  }
  return drain_delivery(run, in, false, "hvc1-packet-write");
}

int finish_input(RemuxRun& run) {
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    RemuxInputStream& plan = run.inputs[i];
    if (!plan.delivery.filter) continue;
    int status = av_bsf_send_packet(plan.delivery.filter.get(), nullptr);
    if (status < 0 && status != AVERROR_EOF) return fail(run, status, "hvc1-filter-flush", plan.output_index);
    status = drain_delivery(run, static_cast<int>(i), true, "hvc1-flush-write");
    if (status < 0) return status;
  }
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    const int out = run.inputs[i].output_index;
    if (out < 0) continue;
    RemuxOutputStream& target = run.outputs[static_cast<std::size_t>(out)];
    const AVRational output_base = run.output.context()->streams[out]->time_base;
    const int in = static_cast<int>(i);
    while (!target.clock.empty()) {
      run.failure.phase = "hevc-decode-clock";
      run.failure.stream = out;
      const int status = target.clock.write_front([&run, in, out, output_base](AVPacket* queued) {
        return final_write(run, queued, in, out, output_base, "hevc-lookahead-flush", true);
      });
      if (status < 0) return status;
    }
  }
  return 0;
}

}  // namespace

int copy_remux_packets(RemuxRun& run) {
  AVPacket* packet = run.read.get();
  ffmpeg::ContinuousAudioReader reader(run.input.get());
  for (;;) {
    const int status = reader.read(packet);
    if (status < 0) {
      const AVIOContext* io = run.input->pb;
      const int io_error = io != nullptr ? io->error : 0;
      // A read error of the file itself ends the copy as a failure: what was
      // written would otherwise pass as the whole file.
      if (io_error < 0 && io_error != AVERROR_EOF) {
        return fail(run, io_error, run.broadcast ? "broadcast-source-read" : "source-read", run.failure.stream);
      }
      if (run.broadcast && status != AVERROR_EOF) {
        return fail(run, status, "broadcast-source-read", run.failure.stream);
      }
      break;
    }
    if (packet->stream_index < 0 || static_cast<std::size_t>(packet->stream_index) >= run.inputs.size()) {
      av_packet_unref(packet);
      return fail(run, AVERROR_INVALIDDATA, "source-stream-layout-changed", run.failure.stream);
    }
    const int copied = copy_packet(run, packet);
    av_packet_unref(packet);
    if (copied < 0) return copied;
    if (run.followed != nullptr) run.followed->wrote(run.output.context()->pb);
  }
  return finish_input(run);
}

}  // namespace veltrane::media::convert
