#pragma once
// The bit rate a video encoder targets and the smart-profile narrowing of a
// request against its source. Rates are governed by a target bit rate and an
// optional maximum only: no preset, quality or quantiser is chosen here.

#include <cstdint>

#include "media/transcode/transform_options.h"

namespace veltrane::media::transcode {

// What is known of the source for rate and limit decisions.
struct VideoRateSource {
  VideoOutputCodec codec = VideoOutputCodec::source;  // source when none of the seven
  std::int64_t bitrate = 0;  // bit/s; 0 or less when the source states none
  std::int32_t width = 0;
  std::int32_t height = 0;
  double fps = 25.0;            // not finite or not above 0 counts as 25
  std::int32_t bit_depth = 8;   // below 8 counts as 8
};

// An explicit `bitrate_kbps` as it is; otherwise an estimate from the source's
// own bit rate (scaled by codec efficiency, picture area, rate and depth) or,
// without one, from the pixel rate, kept within 250..200000 kbit/s and capped
// by `max_bitrate_kbps`.
std::int32_t resolved_video_bitrate_kbps(const VideoRateSource& source, const VideoTransformOptions& options,
                                         std::int32_t width, std::int32_t height, double fps,
                                         std::int32_t bit_depth);

// The options with every smart-profile request that the source already meets
// dropped: same codec, no enlargement (a smaller box keeps the source's
// aspect, even sides), same depth, bit rates the source stays under. Options
// without `smart_profile` come back unchanged.
VideoTransformOptions resolve_smart_profile_limits(const VideoRateSource& source,
                                                   const VideoTransformOptions& options);

}  // namespace veltrane::media::transcode
