#pragma once
// What an encoder accepts, read from FFmpeg 5.1's AVCodec lists (newer releases:
// avcodec_get_supported_config). An empty list means the encoder declares none:
// any value may be tried.

#include <span>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

struct AVCodec;

namespace veltrane::media::ffmpeg {

struct EncoderSupportedConfig {
  std::span<const AVPixelFormat> pixel_formats;
  std::span<const AVSampleFormat> sample_formats;
  std::span<const int> sample_rates;
  std::span<const AVChannelLayout> channel_layouts;
};

// Views of the encoder's own lists (they live as long as the process); all
// empty for a null encoder.
EncoderSupportedConfig encoder_supported_config(const AVCodec* encoder);

}  // namespace veltrane::media::ffmpeg
