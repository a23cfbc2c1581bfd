/*
 * Predicts a transcode's picture count from its options alone, without running a filter graph. The
 * requested rate is looked up first and decides the count from the range's duration; only without
 * one does Bob's doubling of the source count apply.
 */
#include "media/transcode/picture_count.h"

#include <optional>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "media/transcode/output_format.h"

namespace veltrane::media::transcode {

std::optional<AVRational> converted_frame_rate(const VideoTransformOptions& options) {
  // The rate of the graph's frame-rate filter, as the graph reads the request.
  if (options.frame_rate.empty() || options.frame_rate == "No Change") return std::nullopt;
  // Text that gives no usable rate also ends as none, so the count then follows Bob or the source.
  return requested_frame_rate(options.frame_rate);
}

bool picture_per_field(const VideoTransformOptions& options) { return options.deinterlace == "Bob"; }

bool transcode_changes_picture_count(const VideoTransformOptions& options) {
  return converted_frame_rate(options).has_value() || picture_per_field(options);
}

std::int64_t converted_picture_us(const VideoTransformOptions& options) {
  const std::optional<AVRational> rate = converted_frame_rate(options);
  // One tick of the inverted rate, rounded to whole microseconds: 25/1 gives 40000, 24000/1001
  // gives 41708.
  return rate ? av_rescale_q(1, av_inv_q(*rate), AVRational{1, 1000000}) : 0;
}

std::uint64_t transcoded_picture_count(const VideoTransformOptions& options, std::uint64_t pictures, std::int64_t span,
                                       AVRational time_base) {
  if (const std::optional<AVRational> rate = converted_frame_rate(options)) {
    // The filter's "round=near" end: the range's end in output pictures, to the nearest.
    const std::int64_t count = av_rescale_q_rnd(span, time_base, av_inv_q(*rate), AV_ROUND_NEAR_INF);
    // A span of zero or less gives 0 here, not a huge unsigned number.
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
  }
  return picture_per_field(options) ? 2 * pictures : pictures;
}

}  // namespace veltrane::media::transcode
