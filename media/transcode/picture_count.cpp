#include "media/transcode/picture_count.h"

#include <optional>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "media/transcode/output_format.h"

namespace veltrane::media::transcode {

namespace {

// The rate of the graph's frame-rate filter, as the graph reads the request.
std::optional<AVRational> converted_rate(const VideoTransformOptions& options) {
  if (options.frame_rate.empty() || options.frame_rate == "No Change") return std::nullopt;
  return requested_frame_rate(options.frame_rate);
}

}  // namespace

bool transcode_changes_picture_count(const VideoTransformOptions& options) {
  return converted_rate(options).has_value() || options.deinterlace == "Bob";
}

std::uint64_t transcoded_picture_count(const VideoTransformOptions& options, std::uint64_t pictures, std::int64_t span,
                                       AVRational time_base) {
  if (const std::optional<AVRational> rate = converted_rate(options)) {
    // The filter's "round=near" end: the range's end in output pictures, to the nearest.
    const std::int64_t count = av_rescale_q_rnd(span, time_base, av_inv_q(*rate), AV_ROUND_NEAR_INF);
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
  }
  return options.deinterlace == "Bob" ? 2 * pictures : pictures;
}

}  // namespace veltrane::media::transcode
