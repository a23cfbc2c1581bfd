#pragma once
// Setting up and opening the video encoder of a transcode for one backend.
// Internal to media/transcode: a transcode pass owns one state and tries its
// backends through it.

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/transcode/encoder_choice.h"
#include "media/transcode/rate_rules.h"
#include "media/transcode/transform_options.h"

struct AVCodecContext;
struct AVFormatContext;

namespace veltrane::media::transcode {

struct VideoEncoderState {
  // Read: what the encoder is set up from.
  AVCodecID target_codec = AV_CODEC_ID_NONE;
  const VideoTransformOptions* options = nullptr;
  const AVCodecContext* decoder = nullptr;
  AVRational output_frame_rate{25, 1};
  VideoRateSource rate_source;
  const AVFormatContext* output = nullptr;  // its muxer decides on global headers; may be null

  // Written: the opened encoder and what the report names.
  ffmpeg::CodecContextHandle encoder;
  HardwareEncodeFrames hardware_frames;
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE;  // the software format the encoder is fed
  std::string encoder_name;
  VideoHardwareEncoder backend_used = VideoHardwareEncoder::software;
};

// Frees an earlier attempt's encoder, then sets up and opens the encoder of
// `backend`: the output size and rate, the sample aspect ratio of the aspect
// request (else the decoder's), the decoder's colour description, the
// resolved bit rate and cap, a GOP of about one second (every picture a key
// picture for FFV1 and ProRes), no B-frames, the pixel format, the codec's
// speed and profile options and the muxer's global-header flag. Returns 0 or
// FFmpeg's error (AVERROR_ENCODER_NOT_FOUND when the backend has no encoder
// for the codec); `encoder_name` and `backend_used` change only on success.
int open_video_encoder(VideoEncoderState& state, VideoHardwareEncoder backend);

// Pictures between key pictures: 1 for FFV1 and ProRes, else the whole
// pictures of one second at `rate`, at least 12.
int transcode_gop_size(AVCodecID codec, AVRational rate);

}  // namespace veltrane::media::transcode
