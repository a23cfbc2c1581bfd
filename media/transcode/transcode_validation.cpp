/*
 * Opens an encoded video file, compares its video stream with what was asked, then decodes the
 * whole stream and counts what goes wrong. A mismatch in codec, size or depth does not stop the
 * decode, so one report carries the complete result; only a file or decoder that cannot be opened
 * returns early with a reason. The read loop and receive_pictures share one set of counts, and the
 * verdict is drawn from them after the decoder has been drained.
 */
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/transcode/encoder_choice.h"
#include "media/transcode/video_range_transcode.h"

namespace veltrane::media::transcode {

namespace {

constexpr const char* validation_phase = "Validating encoded video";

// Only the reason is filled in; all other fields keep the report's defaults.
VideoValidationReport validation_failure(const char* reason) {
  VideoValidationReport report;
  report.reason = reason;
  return report;
}

// Tallies of one validation run, raised both by the packet loop and by receive_pictures. A single
// fault may raise decode_errors more than once, so it is a measure to compare with zero.
struct ValidationCounts {
  std::uint64_t packets = 0;
  std::uint64_t decoded_frames = 0;
  std::uint64_t decode_errors = 0;
  std::uint64_t timing_violations = 0;
  bool first_packet_keyframe = false;
  // Empty until a packet with a decode timestamp arrives, so the first one has nothing to be
  // compared with.
  std::optional<std::int64_t> last_dts;
};

// A side asked for is made even, as the encoder makes it.
bool side_matches(std::int32_t asked, int actual) { return asked <= 0 || actual == asked - asked % 2; }

// Pictures expected for progress: the stream's count, else the duration at
// FFmpeg's guessed rate, else 0.
std::uint64_t expected_frames(AVFormatContext* input, AVStream* stream) {
  if (stream->nb_frames > 0) return static_cast<std::uint64_t>(stream->nb_frames);
  const AVRational rate = av_guess_frame_rate(input, stream, nullptr);
  // An unknown duration or rate gives 0 here, before av_inv_q could turn a zero rate into a time
  // base with a zero denominator.
  if (input->duration <= 0 || rate.num <= 0 || rate.den <= 0) return 0;
  // Rescaling the duration into units of one picture gives the count: 10 seconds is 10000000 in
  // AV_TIME_BASE units, and at 25/1 that becomes 250.
  return static_cast<std::uint64_t>(av_rescale_q(input->duration, AV_TIME_BASE_Q, av_inv_q(rate)));
}

// Takes pictures until the decoder wants more input or has reached its end. A receive error is
// counted once and ends this call only; the caller goes on with the next packet.
void receive_pictures(AVCodecContext* decoder, AVFrame* frame, ValidationCounts& counts,
                      const VideoTransformOptions& options, std::uint64_t total) {
  for (;;) {
    const int status = avcodec_receive_frame(decoder, frame);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
    if (status < 0) {
      ++counts.decode_errors;
      return;
    }
    ++counts.decoded_frames;
    // A damaged picture that the decoder still delivered counts as decoded and as an error, so it
    // fails the validation.
    if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++counts.decode_errors;
    av_frame_unref(frame);
    // Reports at pictures 1, 30, 60 and so on, which keeps the callback from running for every
    // picture.
    if (options.progress && (counts.decoded_frames == 1 || counts.decoded_frames % 30 == 0))
      options.progress(validation_phase, counts.decoded_frames, total);
  }
}

}  // namespace

VideoValidationReport validate_transcoded_video(const std::string& path, const VideoTransformOptions& options) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  ffmpeg::FormatInputHandle input;
  if (!packet || !frame || ffmpeg::open_local_input(input, path) < 0 ||
      avformat_find_stream_info(input.get(), nullptr) < 0)
    return validation_failure("open failed");
  const int stream_index = ffmpeg::best_video_stream(input.get());
  if (stream_index < 0) return validation_failure("open failed");
  AVStream* stream = input->streams[stream_index];
  const AVCodecParameters* parameters = stream->codecpar;

  const AVCodecID asked_codec = video_output_codec_id(options.codec);
  // A request that maps to AV_CODEC_ID_NONE names no codec, so whatever the stream holds matches.
  const bool codec_match = asked_codec == AV_CODEC_ID_NONE || parameters->codec_id == asked_codec;
  const bool dimensions_match =
      side_matches(options.width, parameters->width) && side_matches(options.height, parameters->height);
  // The descriptor is null for an unknown pixel format; a requested depth then counts as not
  // matched, while no request still passes.
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters->format));
  const bool bit_depth_match =
      options.bit_depth <= 0 || (format != nullptr && format->comp[0].depth == options.bit_depth);

  const AVCodec* codec = ffmpeg::preferred_video_decoder(parameters->codec_id);
  ffmpeg::CodecContextHandle decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0)
    return validation_failure("decode setup failed");
  decoder->pkt_timebase = stream->time_base;
  decoder->thread_count = ffmpeg::decoder_thread_count();
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return validation_failure("decode setup failed");

  const std::uint64_t total = expected_frames(input.get(), stream);
  if (options.progress) options.progress(validation_phase, 0, total);
  ValidationCounts counts;
  int read_status = 0;
  while ((read_status = ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    // The post-increment makes this true for the first packet of the video stream alone; packets
    // of other streams were skipped above.
    if (counts.packets++ == 0) counts.first_packet_keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (packet->dts != AV_NOPTS_VALUE) {
      // Equal timestamps pass and only a step back counts: 0, 40, 40, 20, 30 gives one violation,
      // because 20 becomes the new value to compare with.
      if (counts.last_dts && packet->dts < *counts.last_dts) ++counts.timing_violations;
      counts.last_dts = packet->dts;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    // A refused packet is counted and reading goes on, so that the report covers the rest of the
    // file too.
    if (sent < 0) ++counts.decode_errors;
    receive_pictures(decoder.get(), frame.get(), counts, options, total);
  }
  // The loop ends on any negative status; one other than end of file means the reading broke off
  // and the counts cover only part of the stream.
  if (read_status != AVERROR_EOF) ++counts.decode_errors;
  // The null packet starts draining: pictures the decoder held back for reordering or threading
  // come out only now, and would otherwise be missing from the count.
  if (avcodec_send_packet(decoder.get(), nullptr) < 0) ++counts.decode_errors;
  receive_pictures(decoder.get(), frame.get(), counts, options, total);
  // The real count serves as the total too, so progress ends complete even where the estimate was
  // 0 or wrong.
  if (options.progress) options.progress(validation_phase, counts.decoded_frames, counts.decoded_frames);
  // Read before the reset below frees the context.
  const int threads = decoder->thread_count;
  decoder.reset();

  const bool passed = codec_match && dimensions_match && bit_depth_match && counts.first_packet_keyframe &&
                      counts.packets > 0 && counts.decoded_frames > 0 && counts.timing_violations == 0 &&
                      counts.decode_errors == 0;
  VideoValidationReport report;
  report.status = passed ? core::StepStatus::passed : core::StepStatus::failed_validation;
  report.codec_match = codec_match;
  report.dimensions_match = dimensions_match;
  report.bit_depth_match = bit_depth_match;
  report.first_packet_keyframe = counts.first_packet_keyframe;
  report.packets = counts.packets;
  report.decoded_frames = counts.decoded_frames;
  report.decoder_threads = threads;
  report.decode_errors = counts.decode_errors;
  report.timing_violations = counts.timing_violations;
  return report;
}

}  // namespace veltrane::media::transcode
