/*
 * Prepares one video encoder for a given backend and opens it, leaving the result in the state
 * that the caller passes in. Each call first drops what an earlier attempt left, so a caller can
 * try backend after backend with the same state. Size, timing, colour, bit rate and pixel format
 * are all set before avcodec_open2, because the encoder reads them when it opens.
 */
#include "media/transcode/video_encoder_open.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "media/transcode/output_format.h"

namespace veltrane::media::transcode {

namespace {

// Options a wrapper lacks (AVERROR_OPTION_NOT_FOUND) are left out on purpose.
void set_private_option(AVCodecContext* encoder, const char* name, const char* value) {
  av_opt_set(encoder->priv_data, name, value, 0);
}

// Chosen by codec and not by backend, so hardware and software encoders of a codec are offered the
// same options. HEVC's profile depends on the pixel format, so this runs after the format is
// picked and before the encoder opens.
void set_codec_options(AVCodecContext* encoder, const AVCodec* codec, AVPixelFormat format) {
  switch (codec->id) {
    case AV_CODEC_ID_HEVC:
      set_private_option(encoder, "profile",
                         format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_P010LE ? "main10" : "main");
      // libx265 prints its information lines whatever FFmpeg's log level is.
      set_private_option(encoder, "x265-params", "log-level=error");
      break;
    case AV_CODEC_ID_H264:
      // libx264's macroblock-tree rate control reads memory it never wrote:
      // left on, one request gave other pictures from run to run.
      set_private_option(encoder, "mbtree", "0");
      break;
    // The AV1 and VP9 settings favour encoding speed over compression.
    case AV_CODEC_ID_AV1: set_private_option(encoder, "cpu-used", "8"); break;
    case AV_CODEC_ID_VP9: set_private_option(encoder, "deadline", "realtime"); break;
    default: break;
  }
}

}  // namespace

int transcode_gop_size(AVCodecID codec, AVRational rate) {
  if (codec == AV_CODEC_ID_FFV1 || codec == AV_CODEC_ID_PRORES) return 1;
  // Integer division drops the fraction: 30000/1001 gives 29, while 10/1 gives 10 and is raised to
  // 12. A denominator of 0 is taken as 1, which avoids a division by zero.
  return std::max(rate.num / std::max(rate.den, 1), 12);
}

int open_video_encoder(VideoEncoderState& state, VideoHardwareEncoder backend) {
  // A hardware encoder that is not there is a probe that fails, not an error to print.
  std::optional<ffmpeg::QuietHardwareProbe> quiet;
  // Held until the function returns, so it also covers the avcodec_open2 call below.
  if (backend != VideoHardwareEncoder::software) quiet.emplace();
  state.encoder.reset();
  state.hardware_frames.reset();
  state.pixel_format = AV_PIX_FMT_NONE;
  const VideoTransformOptions& options = *state.options;
  const AVCodecContext& decoder = *state.decoder;

  // Kept in a local until the open succeeds, so a failed backend does not overwrite the name in
  // the state.
  std::string name;
  const AVCodec* codec = find_encoder(state.target_codec, backend, name);
  if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
  state.encoder.reset(avcodec_alloc_context3(codec));
  if (!state.encoder) return AVERROR(ENOMEM);
  AVCodecContext* encoder = state.encoder.get();

  const PictureSize size = output_picture_size({decoder.width, decoder.height}, options);
  encoder->width = size.width;
  encoder->height = size.height;
  encoder->framerate = state.output_frame_rate;
  // One tick is one output picture: at 25/1 the time base is 1/25, and the caller must rescale its
  // timestamps to it.
  encoder->time_base = av_inv_q(state.output_frame_rate);
  encoder->sample_aspect_ratio =
      requested_sample_aspect(options.aspect, size).value_or(decoder.sample_aspect_ratio);
  encoder->color_primaries = decoder.color_primaries;
  encoder->color_trc = decoder.color_trc;
  encoder->colorspace = decoder.colorspace;
  encoder->color_range = decoder.color_range;
  encoder->chroma_sample_location = decoder.chroma_sample_location;

  // This depth only feeds the bit rate rule. The pixel format choice below gets the request
  // itself, where 0 still means that the source decides.
  const int depth = options.bit_depth > 0 ? options.bit_depth : state.rate_source.bit_depth;
  const std::int32_t kbps = resolved_video_bitrate_kbps(state.rate_source, options, size.width, size.height,
                                                        av_q2d(state.output_frame_rate), depth);
  // 64-bit products: kbit/s values past 2147483 overflow 32 bits in bit/s.
  encoder->bit_rate = std::int64_t{kbps} * 1000;
  encoder->rc_max_rate = options.max_bitrate_kbps > 0 ? std::int64_t{options.max_bitrate_kbps} * 1000 : 0;
  encoder->gop_size = transcode_gop_size(codec->id, state.output_frame_rate);
  encoder->max_b_frames = 0;
  // 0 leaves the number of threads to the encoder.
  encoder->thread_count = 0;

  // Vulkan takes its pictures from a pool of hardware frames, so pixel_format records the software
  // format they have before the upload. In the other branch the encoder is fed that format
  // directly.
  if (backend == VideoHardwareEncoder::vulkan) {
    const int status = configure_vulkan_frames(encoder, state.target_codec, decoder.pix_fmt, options.bit_depth,
                                               state.hardware_frames);
    state.pixel_format = state.hardware_frames.software_format;
    if (status != 0) return status;
  } else {
    state.pixel_format = select_pixel_format(codec, decoder.pix_fmt, options.bit_depth);
    encoder->pix_fmt = state.pixel_format;
  }
  set_codec_options(encoder, codec, state.pixel_format);
  // Such a muxer wants the codec headers in the extradata, not in the packets. The encoder writes
  // them while opening, so the flag has to be set before that.
  if (state.output != nullptr && state.output->oformat != nullptr &&
      (state.output->oformat->flags & AVFMT_GLOBALHEADER) != 0)
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  // On failure the unopened context stays in the state until the next attempt resets it.
  if (const int status = avcodec_open2(encoder, codec, nullptr); status < 0) return status;
  state.encoder_name = name;
  state.backend_used = backend;
  return 0;
}

}  // namespace veltrane::media::transcode
