#pragma once
// Which FFmpeg encoder serves a (codec, backend) request, which pixel format
// it is fed and how a Vulkan encoder gets its hardware frames. Internal to
// media/transcode: the encoder open and the capability report use it.

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/transcode/transform_options.h"

struct AVCodec;
struct AVCodecContext;

namespace veltrane::media::transcode {

// FFmpeg's codec of an output codec; AV_CODEC_ID_NONE for `source`.
AVCodecID video_output_codec_id(VideoOutputCodec codec);

// The encoder a hardware backend offers for a codec ("h264_qsv",
// "ffv1_vulkan", ...); null when the pair has none or the backend is not one
// of qsv, nvenc, amf and vulkan.
const char* hardware_encoder_name(AVCodecID codec, VideoHardwareEncoder backend);

// The sentence saying that the encoder of a hardware backend (qsv, nvenc, amf
// or vulkan) for `codec` is not available on this machine, its device or
// encoder having failed to open with FFmpeg's `status`; empty for software and
// automatic, which need no device of their own.
std::string unavailable_hardware_encoder(AVCodecID codec, VideoHardwareEncoder backend, int status);

// The software encoder of one of the seven output codecs ("libx264", ...);
// null for any other codec.
const char* software_encoder_name(AVCodecID codec);

// The registered encoder for the request, its FFmpeg name into `name`. A
// hardware backend gives its own encoder or none; automatic tries vulkan, qsv,
// nvenc and amf, then software; software (and any other value) the software
// encoder, or FFmpeg's default one for a codec outside the seven. `name` is
// left alone when there is none.
const AVCodec* find_encoder(AVCodecID codec, VideoHardwareEncoder backend, std::string& name);

// Whether the encoder takes `format`: true when it publishes no list.
bool pixel_format_supported(const AVCodec* encoder, AVPixelFormat format);

// The format the encoder is fed: the source's when no depth is asked and the
// encoder takes it; ProRes its first 10-bit 4:2:2/4:4:4 format; else the
// first that the encoder takes of the 4:2:0 formats ordered by the asked (or
// the source's 10-bit) depth; else the encoder's first software format; else
// the source's.
AVPixelFormat select_pixel_format(const AVCodec* encoder, AVPixelFormat source_format, int bit_depth);

// The Vulkan context of one encoder: device and frames references (owned) and
// the software format the frames hold (AV_PIX_FMT_NONE until configured).
struct HardwareEncodeFrames {
  ffmpeg::BufferRefHandle device;
  ffmpeg::BufferRefHandle frames;
  AVPixelFormat software_format = AV_PIX_FMT_NONE;

  // Releases both references; the format becomes none.
  void reset();
};

// The software format of a Vulkan encoder's frames: ProRes 10-bit 4:2:2
// unless the source is 10-bit 4:4:4; FFV1 the source's 4:4:4 or RGB format,
// else 4:4:4 at the asked depth; other codecs 4:2:0 at depth 8 or 10, the
// source's software format for any other depth.
AVPixelFormat vulkan_software_format(AVCodecID codec, AVPixelFormat source_format, int bit_depth);

// Creates a Vulkan device and a pool of 16 frames of the encoder's size in
// `frames`, and hands both to the encoder. Returns 0 or FFmpeg's error; on
// failure `frames` holds nothing.
int configure_vulkan_frames(AVCodecContext* encoder, AVCodecID codec, AVPixelFormat source_format, int bit_depth,
                            HardwareEncodeFrames& frames);

}  // namespace veltrane::media::transcode
