/*
 * Turns the sentinel-terminated capability arrays of an FFmpeg encoder into spans with a known
 * length, each measured by a test for its own end marker.
 */
#include "media/foundation/ffmpeg/encoder_config.h"

extern "C" {
#include <libavcodec/codec.h>
}

namespace veltrane::media::ffmpeg {
namespace {

// A list ended by `end`, or none.
template <typename T, typename IsEnd>
std::span<const T> terminated_list(const T* list, IsEnd is_end) {
  // FFmpeg leaves a list null when the codec states nothing, so empty means "not stated", not
  // "none supported".
  if (list == nullptr) return {};
  std::size_t count = 0;
  while (!is_end(list[count])) ++count;
  // The span views the encoder's own array without the end marker: {48000, 44100, 0} gives two
  // rates.
  return {list, count};
}

}  // namespace

EncoderSupportedConfig encoder_supported_config(const AVCodec* encoder) {
  if (encoder == nullptr) return {};
  EncoderSupportedConfig config;
  config.pixel_formats =
      terminated_list(encoder->pix_fmts, [](AVPixelFormat format) { return format == AV_PIX_FMT_NONE; });
  config.sample_formats =
      terminated_list(encoder->sample_fmts, [](AVSampleFormat format) { return format == AV_SAMPLE_FMT_NONE; });
  config.sample_rates = terminated_list(encoder->supported_samplerates, [](int rate) { return rate == 0; });
  // The list ends with a zeroed layout (no channels).
  config.channel_layouts =
      terminated_list(encoder->ch_layouts, [](const AVChannelLayout& layout) { return layout.nb_channels == 0; });
  return config;
}

}  // namespace veltrane::media::ffmpeg
