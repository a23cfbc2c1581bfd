#include "media/transcode/audio_gain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace veltrane::media::transcode {
namespace {

// Rounds half to even (the default rounding mode) and clamps in the double
// domain before converting, so no conversion ever leaves its target range:
// for 64 bits the top bound 2^63 itself is already out of range.
template <typename Integer>
Integer rounded_clamped(double value) {
  constexpr double low = static_cast<double>(std::numeric_limits<Integer>::min());
  // 2^(bits-1) exactly: the first value above the type's maximum.
  constexpr double above = -low;
  const double rounded = std::nearbyint(value);
  if (std::isnan(rounded)) return 0;
  if (rounded >= above) return std::numeric_limits<Integer>::max();
  if (rounded <= low) return std::numeric_limits<Integer>::min();
  return static_cast<Integer>(rounded);
}

template <typename Sample>
Sample scaled(Sample value, double factor) {
  if constexpr (std::is_same_v<Sample, std::uint8_t>) {
    const double centred = (static_cast<double>(value) - 128.0) * factor + 128.0;
    const double rounded = std::nearbyint(centred);
    if (std::isnan(rounded)) return 128;
    return static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 255.0));
  } else if constexpr (std::is_floating_point_v<Sample>) {
    return static_cast<Sample>(std::clamp(static_cast<double>(value) * factor, -1.0, 1.0));
  } else {
    return rounded_clamped<Sample>(static_cast<double>(value) * factor);
  }
}

template <typename Sample>
void scale_run(std::uint8_t* data, std::size_t count, double factor) {
  auto* samples = reinterpret_cast<Sample*>(data);
  for (std::size_t i = 0; i < count; ++i) samples[i] = scaled(samples[i], factor);
}

// Scales `count` consecutive values of `format` (packed form) at `data`; false
// for a format that is not scaled.
bool scale_values(AVSampleFormat format, std::uint8_t* data, std::size_t count, double factor) {
  switch (format) {
    case AV_SAMPLE_FMT_U8: scale_run<std::uint8_t>(data, count, factor); return true;
    case AV_SAMPLE_FMT_S16: scale_run<std::int16_t>(data, count, factor); return true;
    case AV_SAMPLE_FMT_S32: scale_run<std::int32_t>(data, count, factor); return true;
    case AV_SAMPLE_FMT_S64: scale_run<std::int64_t>(data, count, factor); return true;
    case AV_SAMPLE_FMT_FLT: scale_run<float>(data, count, factor); return true;
    case AV_SAMPLE_FMT_DBL: scale_run<double>(data, count, factor); return true;
    default: return false;
  }
}

// Where one frame's samples are: per plane (planar) or one interleaved run.
struct SampleLayout {
  AVSampleFormat packed = AV_SAMPLE_FMT_NONE;
  bool planar = false;
  int channels = 0;
  std::size_t bytes = 0;  // per value
};

SampleLayout layout_of(const AVFrame& frame) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  SampleLayout layout;
  layout.packed = av_get_packed_sample_fmt(format);
  layout.planar = av_sample_fmt_is_planar(format) != 0;
  layout.channels = frame.ch_layout.nb_channels;
  layout.bytes = static_cast<std::size_t>(std::max(av_get_bytes_per_sample(format), 0));
  return layout;
}

// Sample positions [first, first + count) of every channel.
void scale_positions(AVFrame& frame, const SampleLayout& layout, std::size_t first, std::size_t count,
                     double factor) {
  if (layout.channels <= 0 || layout.bytes == 0) return;
  const auto channels = static_cast<std::size_t>(layout.channels);
  if (!layout.planar) {
    scale_values(layout.packed, frame.extended_data[0] + first * channels * layout.bytes, count * channels, factor);
    return;
  }
  for (std::size_t c = 0; c < channels; ++c)
    scale_values(layout.packed, frame.extended_data[c] + first * layout.bytes, count, factor);
}

}  // namespace

void apply_gain(AVFrame& frame, double factor) {
  if (frame.nb_samples <= 0) return;
  scale_positions(frame, layout_of(frame), 0, static_cast<std::size_t>(frame.nb_samples), factor);
}

void apply_audio_fades(double fade_in_seconds, double fade_out_seconds, double duration_seconds,
                       double start_seconds, AVFrame& frame) {
  double fade_in = std::max(fade_in_seconds, 0.0);
  double fade_out = std::max(fade_out_seconds, 0.0);
  if (!(fade_in > 0.0) && !(fade_out > 0.0)) return;
  if (frame.nb_samples <= 0 || frame.sample_rate <= 0) return;
  if (duration_seconds != 0.0) {
    fade_in = std::min(fade_in, duration_seconds);
    fade_out = std::min(fade_out, duration_seconds);
    if (fade_in + fade_out > duration_seconds) {
      const double share = duration_seconds / (fade_in + fade_out);
      fade_in *= share;
      fade_out *= share;
    }
  }
  const SampleLayout layout = layout_of(frame);
  const double rate = frame.sample_rate;
  const double sample_seconds = 1.0 / rate;
  // One ramp computation per sample position; only positions below unity are written.
  for (int i = 0; i < frame.nb_samples; ++i) {
    const double t = static_cast<double>(frame.pts + i) / rate - start_seconds;
    double gain = 1.0;
    if (fade_in > 0.0) gain = std::min(t / fade_in, 1.0);
    if (fade_out > 0.0) gain = std::min((duration_seconds - t - sample_seconds) / fade_out, gain);
    gain = std::clamp(gain, 0.0, 1.0);
    if (gain < 1.0 && std::abs(gain - 1.0) >= kUnityGainTolerance)
      scale_positions(frame, layout, static_cast<std::size_t>(i), 1, gain);
  }
}

}  // namespace veltrane::media::transcode
