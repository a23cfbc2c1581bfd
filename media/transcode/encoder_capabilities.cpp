/*
 * Finds out which video encoders work on this machine by opening them on a small test setup. The
 * report crosses each probed codec with each probed backend, while the single query checks one
 * pair and turns a failure into a sentence. Both rest on encoder_opens, which builds a throwaway
 * context for each attempt. Results are not cached, so each call pays for its probes again.
 */
#include "media/transcode/encoder_capabilities.h"

#include <algorithm>
#include <iterator>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "media/transcode/encoder_choice.h"

namespace veltrane::media::transcode {

namespace {

struct ProbedCodec {
  AVCodecID codec;
  const char* word;
};

// The order here is the order of the report's rows. The same table is what a query for the source
// codec searches.
constexpr ProbedCodec probed_codecs[] = {
    {AV_CODEC_ID_MPEG2VIDEO, "mpeg2"}, {AV_CODEC_ID_H264, "h264"}, {AV_CODEC_ID_HEVC, "hevc"},
    {AV_CODEC_ID_AV1, "av1"},          {AV_CODEC_ID_VP9, "vp9"},   {AV_CODEC_ID_FFV1, "ffv1"},
    {AV_CODEC_ID_PRORES, "prores"},
};

// Automatic is left out because it is a search over the others: find_encoder would answer it with
// another backend's encoder.
constexpr VideoHardwareEncoder probed_backends[] = {VideoHardwareEncoder::software, VideoHardwareEncoder::qsv,
                                                    VideoHardwareEncoder::nvenc, VideoHardwareEncoder::amf,
                                                    VideoHardwareEncoder::vulkan};

// Opens the backend's encoder on a 256x256 picture at 25 fps; the context and
// any hardware references are released whatever happens.
bool encoder_opens(AVCodecID codec, VideoHardwareEncoder backend) {
  // Held until return and declared before the context, so it spans device creation, the open and
  // the release of both. Software probes leave it empty.
  std::optional<ffmpeg::QuietHardwareProbe> quiet;
  if (backend != VideoHardwareEncoder::software) quiet.emplace();
  std::string name;
  const AVCodec* encoder = find_encoder(codec, backend, name);
  if (encoder == nullptr) return false;
  ffmpeg::CodecContextHandle context(avcodec_alloc_context3(encoder));
  if (!context) return false;
  context->width = 256;
  context->height = 256;
  context->framerate = AVRational{25, 1};
  context->time_base = AVRational{1, 25};
  context->sample_aspect_ratio = AVRational{1, 1};
  context->bit_rate = 2000000;
  // FFV1 and ProRes are probed with each picture standing alone; the others get a GOP of 25, one
  // second at this frame rate.
  const bool intra_only = codec == AV_CODEC_ID_FFV1 || codec == AV_CODEC_ID_PRORES;
  context->gop_size = intra_only ? 1 : 25;
  context->max_b_frames = 0;
  // Destroyed before the context, which holds its own references to the device and the pool.
  HardwareEncodeFrames frames;
  if (backend == VideoHardwareEncoder::vulkan) {
    // Width and height must be set by now, since the frame pool takes its size from the context.
    if (configure_vulkan_frames(context.get(), codec, AV_PIX_FMT_YUV420P, 8, frames) != 0) return false;
  } else {
    context->pix_fmt = select_pixel_format(encoder, AV_PIX_FMT_YUV420P, 8);
  }
  // libx265 prints its information lines whatever FFmpeg's log level is.
  if (codec == AV_CODEC_ID_HEVC) av_opt_set(context->priv_data, "x265-params", "log-level=error", 0);
  return avcodec_open2(context.get(), encoder, nullptr) >= 0;
}

EncoderCapability probe_row(const ProbedCodec& probed, VideoHardwareEncoder backend) {
  // The name comes straight from the tables, so a row still shows it when FFmpeg does not register
  // the encoder.
  const char* name = backend == VideoHardwareEncoder::software ? software_encoder_name(probed.codec)
                                                               : hardware_encoder_name(probed.codec, backend);
  const bool registered = name != nullptr && avcodec_find_encoder_by_name(name) != nullptr;
  // An unregistered encoder skips the costly open and is reported as unavailable.
  const bool available = registered && encoder_opens(probed.codec, backend);
  return {probed.word, hardware_backend_name(backend), name != nullptr ? name : "", registered, available};
}

}  // namespace

EncoderCapabilitiesReport video_encoder_capabilities_report() {
  EncoderCapabilitiesReport report;
  for (const ProbedCodec& probed : probed_codecs) {
    for (const VideoHardwareEncoder backend : probed_backends) report.encoders.push_back(probe_row(probed, backend));
  }
  return report;
}

std::string unavailable_video_encoder(VideoOutputCodec codec, VideoHardwareEncoder backend) {
  if (backend == VideoHardwareEncoder::automatic || backend == VideoHardwareEncoder::software) return {};
  const std::string backend_name = hardware_backend_name(backend);
  if (codec == VideoOutputCodec::source) {
    // Stops at the first codec that opens. Codecs the backend has no name for count as false
    // without a device being touched; for vulkan that leaves FFV1 and ProRes.
    const bool any = std::any_of(std::begin(probed_codecs), std::end(probed_codecs),
                                 [&](const ProbedCodec& probed) { return encoder_opens(probed.codec, backend); });
    return any ? std::string() : "no " + backend_name + " hardware encoder is available on this machine";
  }
  const AVCodecID id = video_output_codec_id(codec);
  const char* name = hardware_encoder_name(id, backend);
  // The checks run from cheap to costly: no such pairing, not in the build, does not open. Those
  // after this one rely on name not being null.
  if (name == nullptr) return "the " + backend_name + " hardware backend has no " + avcodec_get_name(id) + " encoder";
  if (avcodec_find_encoder_by_name(name) == nullptr)
    return "the " + backend_name + " hardware encoder (" + name + ") is not in this FFmpeg build";
  if (encoder_opens(id, backend)) return {};
  return "the " + backend_name + " hardware encoder (" + name +
         ") is not available on this machine: its device or encoder did not open";
}

}  // namespace veltrane::media::transcode
