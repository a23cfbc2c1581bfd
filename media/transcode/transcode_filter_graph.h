#pragma once
// The filter graph every decoded picture of a video transcode passes through
// on its way to the encoder: fades placed on the output timeline,
// deinterlacing, scaling, frame-rate conversion, sample aspect ratio and the
// encoder's pixel format. A software graph: hardware pictures reach it in
// system memory. Internal to media/transcode.

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/transcode/output_format.h"
#include "media/transcode/transform_options.h"

struct AVCodecContext;
struct AVFilterContext;

namespace veltrane::media::transcode {

struct FilterGraph {
  ffmpeg::FilterGraphHandle graph;
  AVFilterContext* source = nullptr;  // "in", owned by the graph
  AVFilterContext* sink = nullptr;    // "out", owned by the graph
};

// What the description is made of: the decoded and the encoder's pictures,
// and the range.
struct FilterDescriptionInput {
  PictureSize decoded;
  PictureSize output;                     // the encoder's size
  AVRational output_frame_rate{25, 1};    // the encoder's rate
  AVRational output_aspect{0, 1};         // the encoder's sample aspect ratio
  AVRational stream_frame_rate{25, 1};    // the source's average rate; 25/1 when it has none
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE;  // the encoder's software format
  std::uint64_t frame_count = 0;          // input pictures of the range
};

// The graph's description, or the error text that refuses it.
struct FilterDescription {
  std::string text;
  std::string error;  // empty when `text` is usable
};

// The filter entries joined by "," ("null" when there are none). Only fixed
// entries and numbers reach the text: a frame-rate request becomes
// "fps=fps=N/D", and a request that gives no positive rate is refused.
FilterDescription transcode_filter_description(const VideoTransformOptions& options,
                                               const FilterDescriptionInput& input);

// Builds and configures the graph between a buffer source fed with pictures
// of `first_picture_format` (the decoder's when negative) in the stream's
// time base and a buffer sink. False with `error` set on failure; the graph
// may then hold a partial graph.
bool configure_filters(FilterGraph& graph, const AVCodecContext& decoder, const AVCodecContext& encoder,
                       AVPixelFormat software_format, AVRational stream_time_base, AVRational stream_frame_rate,
                       const VideoTransformOptions& options, std::string& error, int first_picture_format,
                       std::uint64_t frame_count);

}  // namespace veltrane::media::transcode
