/*
 * Works out the bit rate a video encoder aims for and strips smart-profile requests the source
 * already meets. A bit rate of 0 means none was asked for, so one that
 * resolve_smart_profile_limits clears makes resolved_video_bitrate_kbps estimate a rate when it
 * gets the returned options. Both are plain calculations without shared state.
 */
#include "media/transcode/rate_rules.h"

#include <algorithm>
#include <cmath>

namespace veltrane::media::transcode {

namespace {

// Bits a codec needs for the same picture, relative to H.264.
double codec_factor(VideoOutputCodec codec) {
  switch (codec) {
    case VideoOutputCodec::mpeg2: return 2.0;
    case VideoOutputCodec::hevc: return 0.65;
    case VideoOutputCodec::av1: return 0.5;
    case VideoOutputCodec::vp9: return 0.65;
    default: return 1.0;
  }
}

bool lossy_codec(VideoOutputCodec codec) {
  // Relies on the enumerators' order: a codec inserted between mpeg2 and vp9 counts as lossy.
  return codec >= VideoOutputCodec::mpeg2 && codec <= VideoOutputCodec::vp9;
}

double usable_rate(double fps) { return std::isfinite(fps) && fps > 0.0 ? fps : 25.0; }

// A side of the smart-profile box: truncated, even, at least 2.
std::int32_t even_side(double value) {
  // 719.9 becomes 719 and then 718; 1.5 becomes 0 and is raised to 2.
  std::int32_t side = static_cast<std::int32_t>(value);
  side -= side % 2;
  return std::max<std::int32_t>(side, 2);
}

}  // namespace

std::int32_t resolved_video_bitrate_kbps(const VideoRateSource& source, const VideoTransformOptions& options,
                                         std::int32_t width, std::int32_t height, double fps,
                                         std::int32_t bit_depth) {
  if (options.bitrate_kbps > 0) return options.bitrate_kbps;
  const VideoOutputCodec codec = options.codec != VideoOutputCodec::source ? options.codec : source.codec;
  const double factor = codec_factor(codec);
  const double rate = usable_rate(fps);
  const double w = std::max(width, 1);
  const double h = std::max(height, 1);
  const double depth = std::max(bit_depth, 8);

  // At 8 bits depth * 0.125 is 1, so 1920x1080 at 25 pictures/s for H.264 gives 7257600 bit/s,
  // rounded to 7258 kbit/s.
  double estimate = w * h * rate * 0.14 * factor * depth * 0.125;
  if (source.bitrate > 0 && source.width > 0 && source.height > 0 && source.codec != VideoOutputCodec::ffv1 &&
      source.codec != VideoOutputCodec::prores) {
    // Dividing by the source codec's factor first expresses its rate in H.264 terms. H.264 at 8000
    // kbit/s and 1920x1080 becomes HEVC at 1280x720, same rate and depth, as 8000 * 0.65 * 4/9,
    // about 2311.
    double scaled = static_cast<double>(source.bitrate) * factor;
    if (lossy_codec(source.codec)) scaled /= codec_factor(source.codec);
    estimate = scaled * (w * h) / (static_cast<double>(source.width) * source.height) * rate /
               usable_rate(source.fps) * depth / std::max(source.bit_depth, 8);
  }
  // Clamped before the cast, so the value fits 32 bits. The maximum applies afterwards and can go
  // below 250.
  const auto kbps = static_cast<std::int32_t>(std::round(std::clamp(estimate / 1000.0, 250.0, 200000.0)));
  return options.max_bitrate_kbps > 0 ? std::min(kbps, options.max_bitrate_kbps) : kbps;
}

VideoTransformOptions resolve_smart_profile_limits(const VideoRateSource& source,
                                                   const VideoTransformOptions& options) {
  VideoTransformOptions result = options;
  if (!options.smart_profile) return result;
  result.smart_profile = false;
  if (source.codec != VideoOutputCodec::source && source.codec == options.codec) result.codec = VideoOutputCodec::source;

  if (source.width > 0 && source.height > 0) {
    double scale = 1.0;
    if (options.width > 0) scale = std::min(static_cast<double>(options.width) / source.width, 1.0);
    // The tighter side wins: 1920x1080 in a 960x960 box scales by 0.5 to 960x540.
    if (options.height > 0) scale = std::min(static_cast<double>(options.height) / source.height, scale);
    if ((options.width <= 0 && options.height <= 0) || scale >= 1.0) {
      result.width = 0;
      result.height = 0;
    } else {
      result.width = even_side(source.width * scale);
      result.height = even_side(source.height * scale);
    }
  }
  if (options.bit_depth == source.bit_depth) result.bit_depth = 0;
  // In 64 bits: a 32-bit kbit/s value times 1000 leaves the 32-bit range.
  if (source.bitrate > 0) {
    // A source of 4000000 bit/s drops a request for 5000 kbit/s; a request of 0 never matches, as
    // the source rate is positive here.
    if (source.bitrate <= std::int64_t{options.bitrate_kbps} * 1000) result.bitrate_kbps = 0;
    if (source.bitrate <= std::int64_t{options.max_bitrate_kbps} * 1000) result.max_bitrate_kbps = 0;
  }
  return result;
}

}  // namespace veltrane::media::transcode
