/*
 * Maps a codec and backend to an FFmpeg encoder and settles the pixel format it is fed. The name
 * tables decide which pairings exist, with null for none, and find_encoder looks the name up in
 * the linked FFmpeg. Then the context gets its format either from select_pixel_format or, for
 * Vulkan, from configure_vulkan_frames, which also creates the device and frame pool. Either step
 * has to come before the encoder is opened.
 */
#include "media/transcode/encoder_choice.h"

#include <algorithm>
#include <array>
#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "media/foundation/ffmpeg/encoder_config.h"
#include "media/foundation/ffmpeg/error_text.h"

namespace veltrane::media::transcode {

namespace {

// Search order for automatic. For H.264 vulkan has no name in the table, so h264_qsv is the first
// one looked up; for FFV1 and ProRes vulkan is the only hardware candidate.
constexpr VideoHardwareEncoder automatic_order[] = {VideoHardwareEncoder::vulkan, VideoHardwareEncoder::qsv,
                                                    VideoHardwareEncoder::nvenc, VideoHardwareEncoder::amf};

// Both lists hold the same four formats and differ only in order, so an encoder without the wanted
// depth still gets a format of the other depth.
constexpr std::array<AVPixelFormat, 4> eight_bit_candidates = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12,
                                                                AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE};
constexpr std::array<AVPixelFormat, 4> ten_bit_candidates = {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE,
                                                              AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12};

// A format without a descriptor, such as AV_PIX_FMT_NONE, counts as not hardware; callers that
// need a real format must check for that themselves.
bool hardware_format(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

}  // namespace

const char* hardware_backend_name(VideoHardwareEncoder backend) {
  switch (backend) {
    case VideoHardwareEncoder::automatic: return "auto";
    case VideoHardwareEncoder::software: return "software";
    case VideoHardwareEncoder::qsv: return "qsv";
    case VideoHardwareEncoder::nvenc: return "nvenc";
    case VideoHardwareEncoder::amf: return "amf";
    case VideoHardwareEncoder::vulkan: return "vulkan";
  }
  return "unknown";
}

std::string unavailable_hardware_encoder(AVCodecID codec, VideoHardwareEncoder backend, int status) {
  if (backend == VideoHardwareEncoder::automatic || backend == VideoHardwareEncoder::software) return {};
  const char* encoder = hardware_encoder_name(codec, backend);
  // Names the encoder if the pairing exists, as in "nvenc hardware encoder (h264_nvenc)", and
  // otherwise the codec, as in "qsv hardware encoder for vp9".
  const std::string named = encoder != nullptr ? std::string(" (") + encoder + ")"
                                               : std::string(" for ") + avcodec_get_name(codec);
  return std::string("the ") + hardware_backend_name(backend) + " hardware encoder" + named +
         " is not available on this machine: its device or encoder did not open (" + ffmpeg::error_text(status) +
         "); --video-hardware software encodes without it, auto with the first encoder that opens";
}

AVCodecID video_output_codec_id(VideoOutputCodec codec) {
  switch (codec) {
    case VideoOutputCodec::mpeg2: return AV_CODEC_ID_MPEG2VIDEO;
    case VideoOutputCodec::h264: return AV_CODEC_ID_H264;
    case VideoOutputCodec::hevc: return AV_CODEC_ID_HEVC;
    case VideoOutputCodec::av1: return AV_CODEC_ID_AV1;
    case VideoOutputCodec::vp9: return AV_CODEC_ID_VP9;
    case VideoOutputCodec::ffv1: return AV_CODEC_ID_FFV1;
    case VideoOutputCodec::prores: return AV_CODEC_ID_PRORES;
    // The source choice has no id of its own: the caller has to use the id of the stream it reads.
    case VideoOutputCodec::source: break;
  }
  return AV_CODEC_ID_NONE;
}

// Null means that the backend has no encoder for the codec, as for VP9 on all four. Software and
// automatic always give null here.
const char* hardware_encoder_name(AVCodecID codec, VideoHardwareEncoder backend) {
  switch (backend) {
    case VideoHardwareEncoder::qsv:
      switch (codec) {
        case AV_CODEC_ID_MPEG2VIDEO: return "mpeg2_qsv";
        case AV_CODEC_ID_H264: return "h264_qsv";
        case AV_CODEC_ID_HEVC: return "hevc_qsv";
        case AV_CODEC_ID_AV1: return "av1_qsv";
        default: return nullptr;
      }
    case VideoHardwareEncoder::nvenc:
      switch (codec) {
        case AV_CODEC_ID_H264: return "h264_nvenc";
        case AV_CODEC_ID_HEVC: return "hevc_nvenc";
        case AV_CODEC_ID_AV1: return "av1_nvenc";
        default: return nullptr;
      }
    case VideoHardwareEncoder::amf:
      switch (codec) {
        case AV_CODEC_ID_H264: return "h264_amf";
        case AV_CODEC_ID_HEVC: return "hevc_amf";
        case AV_CODEC_ID_AV1: return "av1_amf";
        default: return nullptr;
      }
    case VideoHardwareEncoder::vulkan:
      switch (codec) {
        case AV_CODEC_ID_FFV1: return "ffv1_vulkan";
        case AV_CODEC_ID_PRORES: return "prores_ks_vulkan";
        default: return nullptr;
      }
    default: return nullptr;
  }
}

// Null sends find_encoder on to FFmpeg's default encoder for the codec.
const char* software_encoder_name(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_MPEG2VIDEO: return "mpeg2video";
    case AV_CODEC_ID_H264: return "libx264";
    case AV_CODEC_ID_HEVC: return "libx265";
    case AV_CODEC_ID_AV1: return "libaom-av1";
    case AV_CODEC_ID_VP9: return "libvpx-vp9";
    case AV_CODEC_ID_FFV1: return "ffv1";
    case AV_CODEC_ID_PRORES: return "prores_ks";
    default: return nullptr;
  }
}

// Writes name only when an encoder is found; on a null result it keeps what the caller had in it.
const AVCodec* find_encoder(AVCodecID codec, VideoHardwareEncoder backend, std::string& name) {
  auto registered = [&](const char* encoder_name) -> const AVCodec* {
    if (encoder_name == nullptr) return nullptr;
    const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name);
    if (encoder != nullptr) name = encoder->name;
    return encoder;
  };
  switch (backend) {
    case VideoHardwareEncoder::qsv:
    case VideoHardwareEncoder::nvenc:
    case VideoHardwareEncoder::amf:
    // A backend named explicitly never falls back to software: a missing encoder gives null, which
    // the caller has to handle.
    case VideoHardwareEncoder::vulkan: return registered(hardware_encoder_name(codec, backend));
    case VideoHardwareEncoder::automatic:
      // Takes the first encoder that is registered. That shows it is in the build, not that its
      // device is present, so opening it can still fail.
      for (const VideoHardwareEncoder hardware : automatic_order) {
        if (const AVCodec* encoder = registered(hardware_encoder_name(codec, hardware))) return encoder;
      }
      break;
    default: break;
  }
  // Where the table has a name, its lookup is final: without libx264 in the build, H.264 gives
  // null and not FFmpeg's default H.264 encoder.
  if (const char* software = software_encoder_name(codec)) return registered(software);
  const AVCodec* encoder = avcodec_find_encoder(codec);
  if (encoder != nullptr) name = encoder->name;
  return encoder;
}

bool pixel_format_supported(const AVCodec* encoder, AVPixelFormat format) {
  const auto formats = ffmpeg::encoder_supported_config(encoder).pixel_formats;
  // An empty list means the encoder states no limits, so each format is accepted.
  if (formats.empty()) return true;
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

AVPixelFormat select_pixel_format(const AVCodec* encoder, AVPixelFormat source_format, int bit_depth) {
  // A bit depth of 0 asks for the source's format to be kept where the encoder takes it.
  if (bit_depth == 0 && pixel_format_supported(encoder, source_format)) return source_format;
  // Has to come before the general candidates, which are all 4:2:0. A yuv420p source at depth 8
  // becomes yuv422p10le here if the encoder lists it.
  if (encoder != nullptr && encoder->id == AV_CODEC_ID_PRORES) {
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUVA444P10LE}) {
      if (pixel_format_supported(encoder, format)) return format;
    }
  }
  const bool ten_bit = bit_depth == 10 || (bit_depth == 0 && (source_format == AV_PIX_FMT_YUV420P10LE ||
                                                              source_format == AV_PIX_FMT_P010LE));
  // Asking for 10 bits from an encoder that lists only yuv420p and nv12 passes over both 10-bit
  // formats and returns yuv420p.
  for (const AVPixelFormat format : ten_bit ? ten_bit_candidates : eight_bit_candidates) {
    if (pixel_format_supported(encoder, format)) return format;
  }
  // Last resort: the first listed format that ordinary memory frames can use. Hardware formats are
  // skipped because they need a frames context.
  for (const AVPixelFormat format : ffmpeg::encoder_supported_config(encoder).pixel_formats) {
    if (!hardware_format(format)) return format;
  }
  // Reached when the encoder lists hardware formats only; an empty list has already accepted the
  // first candidate above.
  return source_format;
}

// Lets go of the pool before the device it was made on. References taken by an encoder context are
// separate and stay with it.
void HardwareEncodeFrames::reset() {
  frames.reset();
  device.reset();
  software_format = AV_PIX_FMT_NONE;
}

AVPixelFormat vulkan_software_format(AVCodecID codec, AVPixelFormat source_format, int bit_depth) {
  switch (codec) {
    case AV_CODEC_ID_PRORES:
      // ProRes keeps a 10-bit 4:4:4 source, with or without alpha, and turns anything else into
      // 10-bit 4:2:2; bit_depth plays no part.
      if (source_format == AV_PIX_FMT_YUV444P10LE || source_format == AV_PIX_FMT_YUVA444P10LE) return source_format;
      return AV_PIX_FMT_YUV422P10LE;
    case AV_CODEC_ID_FFV1:
      if (source_format == AV_PIX_FMT_YUV444P || source_format == AV_PIX_FMT_YUV444P10LE ||
          source_format == AV_PIX_FMT_GBRP || source_format == AV_PIX_FMT_GBRP10LE)
        return source_format;
      // The depth matters only for sources not kept above: yuv420p at depth 10 becomes
      // yuv444p10le, while gbrp at depth 10 stays gbrp.
      return bit_depth == 10 ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P;
    default:
      if (bit_depth == 10) return AV_PIX_FMT_YUV420P10LE;
      if (bit_depth == 8) return AV_PIX_FMT_YUV420P;
      // A source that is unknown or lives in hardware surfaces cannot describe the pool's
      // contents, so it ends as yuv420p.
      if (av_pix_fmt_desc_get(source_format) != nullptr && !hardware_format(source_format)) return source_format;
      return AV_PIX_FMT_YUV420P;
  }
}

// Returns 0, or a negative FFmpeg error with frames left empty. The encoder's width and height
// must be set beforehand, and its fields are written only once the pool is initialised.
int configure_vulkan_frames(AVCodecContext* encoder, AVCodecID codec, AVPixelFormat source_format, int bit_depth,
                            HardwareEncodeFrames& frames) {
  frames.reset();
  AVBufferRef* device = nullptr;
  if (const int status = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0); status < 0)
    return status;
  // The handle takes over the reference from the create call, so the later error paths release it
  // through reset.
  frames.device.reset(device);

  frames.frames.reset(av_hwframe_ctx_alloc(frames.device.get()));
  if (!frames.frames) {
    frames.reset();
    return AVERROR(ENOMEM);
  }
  const AVPixelFormat software_format = vulkan_software_format(codec, source_format, bit_depth);
  // The buffer's data is the frames context itself. These fields must be filled in before
  // av_hwframe_ctx_init, which builds the pool from them.
  auto* context = reinterpret_cast<AVHWFramesContext*>(frames.frames->data);
  context->format = AV_PIX_FMT_VULKAN;
  // The format above names the GPU surface; this one names the pixel layout stored inside it.
  context->sw_format = software_format;
  context->width = encoder->width;
  context->height = encoder->height;
  context->initial_pool_size = 16;
  if (const int status = av_hwframe_ctx_init(frames.frames.get()); status < 0) {
    frames.reset();
    return status;
  }
  frames.software_format = software_format;

  encoder->pix_fmt = AV_PIX_FMT_VULKAN;
  encoder->sw_pix_fmt = software_format;
  // The encoder gets references of its own, released with its context, so it and frames can be
  // destroyed in either order.
  encoder->hw_device_ctx = av_buffer_ref(frames.device.get());
  encoder->hw_frames_ctx = av_buffer_ref(frames.frames.get());
  // av_buffer_ref returns null when memory runs out.
  if (encoder->hw_device_ctx == nullptr || encoder->hw_frames_ctx == nullptr) {
    frames.reset();
    return AVERROR(ENOMEM);
  }
  return 0;
}

}  // namespace veltrane::media::transcode
