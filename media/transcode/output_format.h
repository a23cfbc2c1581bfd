#pragma once
// The output picture of a transcode as encoder and filter graph both see it:
// one frame rate, one even picture size, the sample aspect ratio of a display
// aspect request. Pure functions; internal to media/transcode.

#include <optional>
#include <string_view>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/transcode/transform_options.h"

namespace veltrane::media::transcode {

// The rate a `frame_rate` text asks for: "23.976", "29.97" and "59.94" as
// 24000/1001, 30000/1001 and 60000/1001; a leading "N/D" of two integers in
// 1..1001000 as that fraction; else the leading decimal number as the nearest
// fraction with terms at most 1001000. Empty when the text gives no positive
// rate. Only the number is taken: whatever follows it is never used.
std::optional<AVRational> requested_frame_rate(std::string_view text);

// The stream's average rate (25/1 when it states none), replaced by an
// accepted `frame_rate` request; without one, "Bob" (one picture per field)
// doubles it.
AVRational output_frame_rate(AVRational stream_rate, const VideoTransformOptions& options);

struct PictureSize {
  int width = 0;
  int height = 0;
};

// One size for the encoder and the scale filter: requested sides made even
// (an odd side loses 1), a missing side derived from the decoded aspect as
// the scale filter's -2 rule does, no request the decoded size made even;
// every side at least 2.
PictureSize output_picture_size(PictureSize decoded, const VideoTransformOptions& options);

// Whether the graph must scale: a side was requested or the output size
// differs from the decoded one.
bool output_needs_scaling(PictureSize decoded, PictureSize output, const VideoTransformOptions& options);

// The sample aspect ratio that shows `output` at the display aspect "A:B" of
// `aspect`, terms at most 10000; empty when the text asks for no change, has
// no colon, or either number does not parse or gives no finite positive ratio.
std::optional<AVRational> requested_sample_aspect(std::string_view aspect, PictureSize output);

}  // namespace veltrane::media::transcode
