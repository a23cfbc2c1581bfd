/*
 * Formats mastering-display and light-level metadata as an x265 parameter string, taken from the
 * first decoded picture of a source. Rationals are scaled to integer units and range-checked, and
 * one value that does not fit discards the whole string, so a caller gets either a complete
 * parameter list or an empty one. Light levels are optional and only add a field.
 */
#include "media/boundary/hdr10_probe.h"

#include <cmath>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "media/boundary/first_picture_probe.h"

namespace veltrane::media::boundary {

namespace {

// The rational times `scale`, rounded, when it lands inside [0, limit].
std::optional<std::int64_t> scaled(AVRational value, double scale, double limit) {
  if (value.den <= 0) return std::nullopt;
  const double product = static_cast<double>(value.num) / value.den * scale;
  if (!std::isfinite(product)) return std::nullopt;
  // Rounding comes before the range check, so a product of -0.3 becomes zero and is accepted,
  // while -0.7 becomes -1 and is refused.
  const double rounded = std::nearbyint(product);
  if (rounded < 0.0 || rounded > limit) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::string hdr10_x265_parameters(const AVMasteringDisplayMetadata* display, const AVContentLightMetadata* light) {
  if (display == nullptr || !display->has_primaries || !display->has_luminance) return {};
  // x265 keeps chromaticities in 16 bits and luminances in 32.
  constexpr double chromaticity_limit = 65535.0;
  constexpr double luminance_limit = 4294967295.0;
  std::string text = "master-display=";
  // Appends one group, with chromaticities in steps of 1/50000: x 13250/50000 and y 34500/50000
  // under "G" give G(13250,34500). The calls below run left to right and stop at the first
  // failure, so their order is the order in the text.
  auto point = [&](const char* name, const AVRational xy[2]) {
    const auto x = scaled(xy[0], 50000.0, chromaticity_limit);
    const auto y = scaled(xy[1], 50000.0, chromaticity_limit);
    if (!x || !y) return false;
    text += name;
    text += '(' + std::to_string(*x) + ',' + std::to_string(*y) + ')';
    return true;
  };
  // FFmpeg's primaries are red, green, blue; x265 reads green, blue, red.
  if (!point("G", display->display_primaries[1]) || !point("B", display->display_primaries[2]) ||
      !point("R", display->display_primaries[0]) || !point("WP", display->white_point))
    return {};
  // Luminance is counted in steps of 1/10000, so a maximum of 1000/1 is written as 10000000 and a
  // minimum of 1/10000 as 1.
  const auto max_luminance = scaled(display->max_luminance, 10000.0, luminance_limit);
  const auto min_luminance = scaled(display->min_luminance, 10000.0, luminance_limit);
  if (!max_luminance || !min_luminance) return {};
  text += "L(" + std::to_string(*max_luminance) + ',' + std::to_string(*min_luminance) + ')';
  if (light != nullptr) text += ":max-cll=" + std::to_string(light->MaxCLL) + ',' + std::to_string(light->MaxFALL);
  text += ":hdr10=1";
  return text;
}

std::string probe_hdr10_x265_parameters(const std::string& source) {
  std::string text;
  // The side data belongs to the frame, which is released once the callback returns, so the string
  // is built inside it. Only the first picture is asked for; if it lacks the metadata the result
  // stays empty.
  probe_first_video_pictures(source, 1, [&](const AVFrame& frame) {
    const AVFrameSideData* display = av_frame_get_side_data(&frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    const AVFrameSideData* light = av_frame_get_side_data(&frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    text = hdr10_x265_parameters(
        display ? reinterpret_cast<const AVMasteringDisplayMetadata*>(display->data) : nullptr,
        light ? reinterpret_cast<const AVContentLightMetadata*>(light->data) : nullptr);
  });
  return text;
}

}  // namespace veltrane::media::boundary
