#pragma once
// How many pictures a video transcode of a range delivers, by the rules its
// filter graph follows: a requested rate's frame-rate filter ends the range
// at the output picture nearest to its end (so a range of source time D at
// rate R gives D*R rounded to the nearest, halves away from zero); Bob sends
// one picture per field; every other transform one picture per picture.

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/transcode/transform_options.h"

namespace veltrane::media::transcode {

// Whether the transcode delivers another count of pictures than the source's:
// a frame-rate request or Bob.
bool transcode_changes_picture_count(const VideoTransformOptions& options);

// Whether each source picture becomes two, one per field (Bob), the second
// starting half-way through the source picture and ending with it.
bool picture_per_field(const VideoTransformOptions& options);

// The rate a frame-rate request converts the pictures to; none without one.
std::optional<AVRational> converted_frame_rate(const VideoTransformOptions& options);

// How long one converted picture lasts at a requested rate, in microseconds;
// 0 without one.
std::int64_t converted_picture_us(const VideoTransformOptions& options);

// The pictures delivered for a range of `pictures` source pictures lasting
// `span` ticks of `time_base` (from its first picture's start to its last
// one's end).
std::uint64_t transcoded_picture_count(const VideoTransformOptions& options, std::uint64_t pictures, std::int64_t span,
                                       AVRational time_base);

}  // namespace veltrane::media::transcode
