#include "media/transcode/primary_audio_transform.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/paths.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/packet_copy.h"
#include "media/copy/source_guard.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/encoder_config.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/transcode/audio_encoder_choice.h"
#include "media/transcode/audio_gain.h"
#include "platform/files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace veltrane::media::transcode {
namespace {

constexpr const char* kStreamingFailed = "audio decode, encode, or mux failed";
constexpr const char* kOutputOpenFailed = "output open failed";

AudioTransformReport failure(const char* reason) {
  AudioTransformReport report;
  report.reason = reason;
  return report;
}

// A failure whose write to `output` the file system refused (full, read-only):
// the reason, and the output with the cause and the way out beside it.
AudioTransformReport write_failure(const char* reason, const std::string& output, int status) {
  AudioTransformReport report = failure(reason);
  if (ffmpeg::is_output_disk_failure(status)) report.detail = ffmpeg::output_write_failure(output, status);
  return report;
}

// One call's resources and state. Its destructor is the run-once clean-up:
// the FIFO, the output (whose work file goes unless it was published) and
// the input are released; codec contexts, resampler, frames and packets go
// with their handles.
struct Transform {
  explicit Transform(const AudioTransformOptions& transform_options) : options(transform_options) {}
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;
  ~Transform() { release(); }

  void release() {
    fifo.reset();
    muxed.discard();
    input.reset();
  }

  const AudioTransformOptions& options;
  ffmpeg::PacketHandle packet;
  ffmpeg::PacketHandle encoded;
  ffmpeg::FrameHandle decoded;
  ffmpeg::FormatInputHandle input;
  ffmpeg::CodecContextHandle decoder;
  ffmpeg::CodecContextHandle encoder;
  ffmpeg::SwrHandle resampler;
  ffmpeg::AudioFifoHandle fifo;
  ffmpeg::MuxedOutput muxed;

  int primary = -1;
  unsigned stream_count = 0;
  std::vector<AVCodecID> copied_codec;  // per input stream; none for the primary
  std::vector<copy::CopiedStream> copied;
  std::vector<std::uint64_t> written;
  std::int64_t source_bit_rate = 0;
  AudioBitRateChoice bit_rate;

  double gain = 1.0;
  double duration_seconds = 0.0;  // 0: the container states none
  double start_seconds = 0.0;

  std::int64_t appended = 0;  // samples put into the FIFO, all told
  // The most samples the FIFO takes, all told: up to the video's end. None:
  // every decoded sample.
  std::optional<std::int64_t> sample_limit;
  bool first_taken = false;
  std::int64_t first_pts = 0;
  std::int64_t next_pts = 0;
  std::uint64_t encoded_packets = 0;
  bool failed = false;
  int write_error = 0;  // the first failed write's FFmpeg status, 0 when none

  // A write to the output failed: the run stops, its cause kept for the report.
  void fail_write(int status) {
    failed = true;
    if (write_error == 0) write_error = status;
  }

  AVFormatContext* output() const { return muxed.context(); }

  std::optional<const char*> set_up(const std::string& input_path, const std::string& output_path);
  std::optional<const char*> open_codecs();
  std::optional<const char*> add_output_streams();
  std::optional<const char*> open_conversion();

  void stream();
  void copy_packet();
  void convert();
  bool append_converted(AVFrame* converted);
  void limit_to_video_end();
  void encode(bool flushing);
  void send_to_encoder(AVFrame* frame);
  void finish_input();
  void end_on_nearest_frame();
  ffmpeg::FrameHandle encoder_frame(std::int64_t samples) const;
  std::optional<const char*> validate(AudioTransformReport& report);
};

std::optional<const char*> Transform::set_up(const std::string& input_path, const std::string& output_path) {
  packet.reset(av_packet_alloc());
  encoded.reset(av_packet_alloc());
  decoded.reset(av_frame_alloc());
  if (!packet || !encoded || !decoded) return "input open failed";
  if (ffmpeg::open_local_input(input, input_path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0)
    return "input open failed";
  stream_count = input->nb_streams;
  for (unsigned i = 0; i < stream_count; ++i) {
    const bool audio = input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    if (audio && (options.stream_index < 0 || static_cast<unsigned>(options.stream_index) == i)) {
      primary = static_cast<int>(i);
      break;
    }
  }
  if (primary < 0) return "source has no audio stream";
  if (const auto reason = open_codecs()) return reason;

  if (muxed.create(output_path, "matroska") < 0) return "output context failed";
  if (output()->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(encoder.get(), encoder->codec, nullptr) < 0) return "audio encoder initialization failed";
  if (const auto reason = add_output_streams()) return reason;
  if (const int opened = muxed.open_file(); opened < 0) {
    write_error = opened;
    return kOutputOpenFailed;
  }
  if (const int header = avformat_write_header(output(), nullptr); header < 0) {
    write_error = header;
    return "output header write failed";
  }
  if (const auto reason = open_conversion()) return reason;

  gain = std::pow(10.0, options.gain_db / 20.0);
  duration_seconds = input->duration > 0 ? static_cast<double>(input->duration) / 1000000.0 : 0.0;
  start_seconds = input->start_time != AV_NOPTS_VALUE ? static_cast<double>(input->start_time) / 1000000.0 : 0.0;
  if (options.fade_out_seconds > 0.0 && duration_seconds == 0.0)
    return "Audio fade-out requires a known output duration";
  return std::nullopt;
}

std::optional<const char*> Transform::open_codecs() {
  constexpr const char* unavailable = "audio decoder or encoder is unavailable";
  const AVCodecParameters* parameters = input->streams[primary]->codecpar;
  const AVCodec* decoding = avcodec_find_decoder(parameters->codec_id);
  const AVCodec* encoding = find_audio_encoder(options.codec, parameters->codec_id);
  if (decoding == nullptr || encoding == nullptr) return unavailable;
  decoder.reset(avcodec_alloc_context3(decoding));
  encoder.reset(avcodec_alloc_context3(encoding));
  if (!decoder || !encoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
      avcodec_open2(decoder.get(), decoding, nullptr) < 0)
    return unavailable;
  if (decoder->ch_layout.nb_channels <= 0) {
    av_channel_layout_uninit(&decoder->ch_layout);
    av_channel_layout_default(&decoder->ch_layout, fallback_decoder_channels(parameters->ch_layout.nb_channels));
  }

  const AudioLayoutChoice layout =
      choose_audio_layout(options.channels, decoder->ch_layout, options.codec == AudioOutputCodec::mp2);
  if (layout.copy_decoder) {
    if (av_channel_layout_copy(&encoder->ch_layout, &decoder->ch_layout) < 0)
      return "audio channel layout allocation failed";
  } else {
    av_channel_layout_uninit(&encoder->ch_layout);
    av_channel_layout_default(&encoder->ch_layout, layout.default_channels);
  }
  const ffmpeg::EncoderSupportedConfig lists = ffmpeg::encoder_supported_config(encoding);
  encoder->sample_rate = choose_audio_sample_rate(options.sample_rate, decoder->sample_rate, lists.sample_rates);
  encoder->sample_fmt = choose_audio_sample_format(lists.sample_formats);
  source_bit_rate = parameters->bit_rate > 0 ? parameters->bit_rate : decoder->bit_rate;
  bit_rate = choose_audio_bit_rate(options.bitrate, options.codec, source_bit_rate);
  encoder->bit_rate = bit_rate.bit_rate;
  encoder->time_base = AVRational{1, encoder->sample_rate};
  if (audio_encoder_needs_experimental(encoding->id)) encoder->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  return std::nullopt;
}

std::optional<const char*> Transform::add_output_streams() {
  copied_codec.assign(stream_count, AV_CODEC_ID_NONE);
  copied = std::vector<copy::CopiedStream>(stream_count);
  written.assign(stream_count, 0);
  for (unsigned i = 0; i < stream_count; ++i) {
    const AVStream* source = input->streams[i];
    AVStream* stream = avformat_new_stream(output(), nullptr);
    if (stream == nullptr) return "output stream allocation failed";
    if (static_cast<int>(i) == primary) {
      if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0)
        return "encoded audio stream setup failed";
      stream->time_base = encoder->time_base;
    } else {
      if (ffmpeg::copy_stream_parameters(stream, source) < 0) return "copied stream setup failed";
      stream->codecpar->codec_tag = 0;
      stream->time_base = source->time_base;
      copied_codec[i] = source->codecpar->codec_id;
      // Clock decode times may precede zero; the muxer must not move them.
      if (source->codecpar->codec_id == AV_CODEC_ID_HEVC) output()->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    }
    copy::copy_common_stream_attributes(stream, source);
    // The source's encoder no longer made this stream.
    if (static_cast<int>(i) == primary) av_dict_set(&stream->metadata, "ENCODER", nullptr, 0);
  }
  ffmpeg::copy_metadata_without_statistics(&output()->metadata, input->metadata);
  copy::copy_chapters(output(), input.get());
  return std::nullopt;
}

std::optional<const char*> Transform::open_conversion() {
  SwrContext* context = nullptr;
  if (swr_alloc_set_opts2(&context, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate,
                          &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0, nullptr) < 0 ||
      context == nullptr) {
    swr_free(&context);
    return "audio resampler allocation failed";
  }
  resampler.reset(context);
  if (swr_init(resampler.get()) < 0) return "audio resampler initialization failed";
  fifo.reset(av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels,
                                 std::max(encoder->frame_size, 1024)));
  if (!fifo) return "audio FIFO allocation failed";
  return std::nullopt;
}

// A writable frame of `samples` in the encoder's format, rate and layout; null
// when the count does not fit one frame or the buffers cannot be had.
ffmpeg::FrameHandle Transform::encoder_frame(std::int64_t samples) const {
  const int channels = encoder->ch_layout.nb_channels;
  if (samples <= 0 || samples > INT_MAX ||
      av_samples_get_buffer_size(nullptr, channels, static_cast<int>(samples), encoder->sample_fmt, 0) < 0)
    return {};
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!frame) return {};
  frame->format = encoder->sample_fmt;
  frame->sample_rate = encoder->sample_rate;
  frame->nb_samples = static_cast<int>(samples);
  if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
    return {};
  return frame;
}

void Transform::stream() {
  while (!failed) {
    const int status = av_read_frame(input.get(), packet.get());
    if (status == AVERROR_EOF) return;
    if (status < 0) {
      failed = true;
      return;
    }
    const int index = packet->stream_index;
    if (index == primary) {
      if (avcodec_send_packet(decoder.get(), packet.get()) < 0) {
        failed = true;
      } else {
        convert();
      }
    } else if (index >= 0 && static_cast<unsigned>(index) < stream_count) {
      // A stream that appears after the header has no output stream and is not carried.
      copy_packet();
    }
    av_packet_unref(packet.get());
  }
}

void Transform::copy_packet() {
  const int index = packet->stream_index;
  AVStream* source = input->streams[index];
  AVStream* target = output()->streams[index];
  copy::CopiedStream& state = copied[static_cast<std::size_t>(index)];
  bool changed = false;
  const int prepared =
      bitstream::prepare_hevc_matroska_packet(*packet, *source->codecpar, *target->codecpar, state.hevc,
                                              written[static_cast<std::size_t>(index)] == 0, changed);
  state.seen = true;
  if (prepared != 0) {
    failed = true;
    return;
  }
  av_packet_rescale_ts(packet.get(), source->time_base, target->time_base);
  packet->pos = -1;
  packet->stream_index = index;
  const bool hevc = target->codecpar->codec_id == AV_CODEC_ID_HEVC;
  if (hevc && packet->pts == AV_NOPTS_VALUE) {
    failed = true;
    return;
  }
  const std::int64_t duration = hevc ? ffmpeg::default_frame_duration(input.get(), source, target->time_base) : 0;
  if (const int status = copy::write_copied_packet(output(), *packet, state, true, duration); status < 0) {
    fail_write(status);
    return;
  }
  ++written[static_cast<std::size_t>(index)];
}

void Transform::convert() {
  const AVStream* source = input->streams[primary];
  while (!failed) {
    const int received = avcodec_receive_frame(decoder.get(), decoded.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) {
      failed = true;
      return;
    }
    if (!first_taken) {
      std::int64_t first = decoded->best_effort_timestamp;
      if (first == AV_NOPTS_VALUE) first = decoded->pts;
      if (first == AV_NOPTS_VALUE) first = source->start_time;
      if (first == AV_NOPTS_VALUE) first = 0;
      first_pts = av_rescale_q(first, source->time_base, encoder->time_base);
      next_pts = first_pts;
      first_taken = true;
      limit_to_video_end();
    }
    // The resampler reads the frame as the decoder announced it; a frame that
    // changed format, rate or layout midway would be misread.
    if (decoded->format != decoder->sample_fmt || decoded->sample_rate != decoder->sample_rate ||
        decoded->ch_layout.nb_channels != decoder->ch_layout.nb_channels) {
      failed = true;
      return;
    }
    // 64-bit arithmetic: a rate near the 32-bit limit must not wrap the count.
    const std::int64_t samples = av_rescale_rnd(swr_get_delay(resampler.get(), decoder->sample_rate) +
                                                    decoded->nb_samples,
                                                encoder->sample_rate, decoder->sample_rate, AV_ROUND_UP);
    ffmpeg::FrameHandle converted = encoder_frame(samples);
    if (!converted) {
      failed = true;
      return;
    }
    const int count = swr_convert(resampler.get(), converted->extended_data, converted->nb_samples,
                                  const_cast<const std::uint8_t**>(decoded->extended_data), decoded->nb_samples);
    av_frame_unref(decoded.get());
    if (count < 0) {
      failed = true;
      return;
    }
    converted->nb_samples = count;
    if (!append_converted(converted.get())) {
      failed = true;
      return;
    }
    encode(false);
  }
}

// Samples up to the video's end, counted from the first decoded one; a fade-out
// ends there too. Audio that starts only after the video ends is left whole.
void Transform::limit_to_video_end() {
  if (!options.video_end_us) return;
  const std::int64_t end = av_rescale_q(*options.video_end_us, AVRational{1, 1000000}, encoder->time_base);
  if (end <= first_pts) return;
  sample_limit = end - first_pts;
  const double end_seconds = static_cast<double>(*options.video_end_us) / 1000000.0 - start_seconds;
  if (duration_seconds == 0.0 || end_seconds < duration_seconds) duration_seconds = end_seconds;
}

// The profile gain, then into the FIFO (which grows geometrically by itself),
// up to the video's end.
bool Transform::append_converted(AVFrame* converted) {
  if (sample_limit) {
    converted->nb_samples =
        static_cast<int>(std::clamp<std::int64_t>(*sample_limit - appended, 0, converted->nb_samples));
  }
  if (converted->nb_samples <= 0) return true;
  if (std::abs(gain - 1.0) >= kUnityGainTolerance) apply_gain(*converted, gain);
  appended += converted->nb_samples;
  return av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted->extended_data),
                             converted->nb_samples) == converted->nb_samples;
}

// A codec of fixed frames ends its stream on its frame grid: the encoder
// completes the last frame with silence, and its packets start its initial
// padding before the first sample (delaying encoders send that padding as
// frames of their own). The samples the FIFO still holds go out, or are left
// out, whichever ends the stream nearer to the last decoded sample: cut
// audio then ends within half an output frame of where its source's ended.
void Transform::end_on_nearest_frame() {
  const int variable = AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
  const std::int64_t frame = encoder->frame_size;
  const std::int64_t held = av_audio_fifo_size(fifo.get());
  if (frame <= 0 || held <= 0 || (encoder->codec->capabilities & variable) != 0) return;
  const std::int64_t padding = std::max(encoder->initial_padding, 0);
  const std::int64_t sent_ahead = (encoder->codec->capabilities & AV_CODEC_CAP_DELAY) != 0 ? padding : 0;
  // The stream's end past its first sample, for `samples` encoded.
  const auto end = [&](std::int64_t samples) { return (samples + sent_ahead + frame - 1) / frame * frame - padding; };
  const std::int64_t kept_end = end(appended);
  // Leaving out only part of what is held changes nothing unless the grid
  // moves back a whole frame: the fewest samples that do.
  const std::int64_t shorter = (kept_end + padding - frame) - sent_ahead;
  const std::int64_t dropped = appended - shorter;
  if (shorter < 0 || dropped <= 0 || dropped > held) return;
  if (std::llabs(end(shorter) - appended) >= std::llabs(kept_end - appended)) return;
  // The FIFO gives up its oldest samples only: the held ones come out and
  // all but the last `dropped` go back.
  ffmpeg::FrameHandle rest = encoder_frame(held);
  const int kept = static_cast<int>(held - dropped);
  if (!rest || av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(rest->extended_data), static_cast<int>(held)) !=
                   held ||
      av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(rest->extended_data), kept) != kept) {
    failed = true;
  }
}

void Transform::encode(bool flushing) {
  const int frame_size = encoder->frame_size > 0 ? encoder->frame_size : 1024;
  const int variable = AV_CODEC_CAP_VARIABLE_FRAME_SIZE | AV_CODEC_CAP_SMALL_LAST_FRAME;
  // Ending on the nearest frame may leave out up to a frame of the last
  // samples: that much stays in the FIFO until the input is over.
  const int reserve = options.end_on_nearest_frame && !flushing ? frame_size : 0;
  while (!failed) {
    const int held = av_audio_fifo_size(fifo.get());
    const bool whole = held >= frame_size + reserve;
    if (!whole && !(flushing && held > 0)) return;
    const int taken = whole ? frame_size : held;
    const bool short_frame = !whole && (encoder->codec->capabilities & variable) != 0;
    ffmpeg::FrameHandle frame = encoder_frame(short_frame ? taken : frame_size);
    if (!frame || av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->extended_data), taken) != taken) {
      failed = true;
      return;
    }
    // An encoder that takes only whole frames gets the rest as silence.
    if (taken < frame->nb_samples)
      av_samples_set_silence(frame->extended_data, taken, frame->nb_samples - taken,
                             encoder->ch_layout.nb_channels, encoder->sample_fmt);
    frame->pts = next_pts;
    apply_audio_fades(options.fade_in_seconds, options.fade_out_seconds, duration_seconds, start_seconds, *frame);
    next_pts += taken;
    send_to_encoder(frame.get());
  }
}

// Sends a frame (null: the end) and writes every packet the encoder has ready.
void Transform::send_to_encoder(AVFrame* frame) {
  if (avcodec_send_frame(encoder.get(), frame) < 0) {
    failed = true;
    return;
  }
  const AVStream* target = output()->streams[primary];
  int status = 0;
  while ((status = avcodec_receive_packet(encoder.get(), encoded.get())) >= 0) {
    av_packet_rescale_ts(encoded.get(), encoder->time_base, target->time_base);
    // An Opus packet starts its pre-skip before its first sample: written as
    // it comes, it would read back that much earlier, and the muxer would move
    // every other stream later to keep it from going below zero.
    payload::compensate_matroska_read_delay(*encoded, target);
    encoded->pos = -1;
    encoded->stream_index = primary;
    if (const int status = av_interleaved_write_frame(output(), encoded.get()); status < 0) {
      fail_write(status);
    } else {
      ++encoded_packets;
    }
    av_packet_unref(encoded.get());
  }
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) failed = true;
}

void Transform::finish_input() {
  if (!failed && copy::drain_decode_clocks(output(), copied, true) < 0) failed = true;
  if (!failed) {
    if (avcodec_send_packet(decoder.get(), nullptr) < 0) {
      failed = true;
    } else {
      convert();
    }
  }
  if (!failed) {
    const std::int64_t delay = swr_get_delay(resampler.get(), decoder->sample_rate);
    if (delay > 0) {
      ffmpeg::FrameHandle converted =
          encoder_frame(av_rescale_rnd(delay, encoder->sample_rate, decoder->sample_rate, AV_ROUND_UP));
      const int count = converted ? swr_convert(resampler.get(), converted->extended_data, converted->nb_samples,
                                                nullptr, 0)
                                  : -1;
      if (count < 0) {
        failed = true;
      } else {
        converted->nb_samples = count;
        if (!append_converted(converted.get())) failed = true;
      }
    }
  }
  if (!failed && options.end_on_nearest_frame) end_on_nearest_frame();
  if (!failed) encode(true);
  if (!failed) send_to_encoder(nullptr);
  if (!failed) {
    if (const int status = av_write_trailer(output()); status < 0) fail_write(status);
  }
  // The last buffered bytes reach the work file only here (a full disk shows now).
  if (!failed) {
    if (const int status = muxed.close_file(); status < 0) fail_write(status);
  }
}

std::optional<const char*> Transform::validate(AudioTransformReport& report) {
  const AVCodecID encoded_codec = encoder->codec_id;
  input.reset();
  ffmpeg::FormatInputHandle written_back;
  if (ffmpeg::open_local_input(written_back, muxed.work_path()) < 0 ||
      avformat_find_stream_info(written_back.get(), nullptr) < 0)
    return "output validation open failed";
  if (written_back->nb_streams != stream_count) return "output codec validation failed";
  for (unsigned i = 0; i < stream_count; ++i) {
    const AVCodecID expected = static_cast<int>(i) == primary ? encoded_codec : copied_codec[i];
    if (written_back->streams[i]->codecpar->codec_id != expected) return "output codec validation failed";
  }
  const AVCodecParameters* audio = written_back->streams[primary]->codecpar;
  report.passed = true;
  report.primary_stream = primary;
  report.codec = avcodec_get_name(audio->codec_id);
  report.gain_db = options.gain_db;
  report.bitrate = encoder->bit_rate;
  report.bitrate_policy = bit_rate.policy;
  report.sample_rate = audio->sample_rate;
  report.first_audio_pts = first_pts;
  report.audio_time_base_num = encoder->time_base.num;
  report.audio_time_base_den = encoder->time_base.den;
  report.channels = audio->ch_layout.nb_channels;
  report.encoded_packets = encoded_packets;
  return std::nullopt;
}

}  // namespace

AudioTransformReport transform_primary_audio_mkv(const std::string& input, const std::string& output,
                                        const AudioTransformOptions& options, bool delivered) {
  if (const auto refusal = audio_request_refusal(options)) return failure(*refusal);
  // Nothing is touched before these: the source and whatever stands at the
  // destination survive a refused request.
  if (core::same_file_path(input, output)) return failure("input and output paths are identical");
  if (!platform::is_replaceable_destination(output)) return failure(kOutputOpenFailed);

  // Held from before the first read: a source cut short or replaced while it
  // is read would otherwise pass as a short output.
  const copy::SourceGuard source(input);
  if (delivered) {
    if (std::string refusal = ffmpeg::unrecorded_rotation_in_matroska(
            input, ffmpeg::DeliveredVideo::every_stream,
            "--export-edits with the audio options into an .mp4 or .mov output keeps the rotation");
        !refusal.empty()) {
      AudioTransformReport refused;
      refused.reason = std::move(refusal);
      return refused;
    }
  }
  Transform transform(options);
  // What a read of a changed source made a step fail on is the change.
  const auto failed_reading = [&source](const std::string& reason) {
    return failure(source.unchanged() ? reason.c_str() : source.change_reason().c_str());
  };
  if (const auto reason = transform.set_up(input, output)) {
    if (source.unchanged() && transform.write_error < 0) return write_failure(*reason, output, transform.write_error);
    return failed_reading(*reason);
  }
  transform.stream();
  transform.finish_input();
  if (!source.unchanged()) return failure(source.change_reason().c_str());
  if (transform.failed || transform.encoded_packets == 0) {
    return write_failure(kStreamingFailed, output, transform.write_error);
  }

  AudioTransformReport report;
  if (const auto reason = transform.validate(report)) return failed_reading(*reason);
  // Asked once more after the read-back, right before the publish.
  if (!source.unchanged()) return failure(source.change_reason().c_str());
  // Published only once the read-back passed; the clean-up then leaves it.
  if (const int published = transform.muxed.publish(ffmpeg::MuxedOutput::Publish::replace); published < 0) {
    return write_failure(kOutputOpenFailed, output, published);
  }
  transform.release();
  return report;
}

}  // namespace veltrane::media::transcode
