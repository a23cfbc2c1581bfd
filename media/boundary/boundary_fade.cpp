/*
 * Fades pictures by passing them one at a time through an FFmpeg graph of buffer source, fade
 * filter and buffer sink. The caller turns a source pts into output time with
 * fade_timeline_microseconds and stamps the picture with it before apply, because the graph counts
 * in microseconds. The first apply builds the graph from that picture's size and format and from
 * the fade's description. Later calls reuse it, so a different fade passed then has no effect.
 */
#include "media/boundary/boundary_fade.h"

#include <cerrno>
#include <cmath>
#include <limits>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
}

#include "media/foundation/ffmpeg/filter_text.h"

namespace veltrane::media::boundary {

namespace {

// FFmpeg 5.1's "buffer" source knows no colour-space or range options; the
// pictures carry both themselves.
std::string buffer_arguments(const AVFrame& picture) {
  // FFmpeg marks an unknown aspect ratio with a zero numerator; 0/1 is passed on as square pixels,
  // 1/1.
  const AVRational aspect =
      picture.sample_aspect_ratio.num > 0 ? picture.sample_aspect_ratio : AVRational{1, 1};
  return "video_size=" + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
         ":pix_fmt=" + std::to_string(picture.format) + ":time_base=1/1000000:pixel_aspect=" +
         std::to_string(aspect.num) + "/" + std::to_string(aspect.den);
}

}  // namespace

// A 10 second clip with 1 second in and 2 seconds out gives
// "fade=t=in:st=0:d=1.000000,fade=t=out:st=8.000000:d=2.000000". With neither fade the result is
// "null", FFmpeg's pass-through filter, so the graph still has something to parse.
std::string boundary_fade_description(const VideoFadeRange& fade) {
  // A clip of no length still gets its fade-in: the first picture is black.
  if (fade.clip_duration_seconds == 0.0) return "fade=t=in:s=0:n=1";
  std::string description;
  if (fade.fade_in_seconds > 0.0)
    description = "fade=t=in:st=0:d=" + ffmpeg::filter_seconds_text(fade.fade_in_seconds);
  if (fade.fade_out_seconds > 0.0) {
    if (!description.empty()) description += ",";
    description += "fade=t=out:st=" +
                   ffmpeg::filter_seconds_text(fade.clip_duration_seconds - fade.fade_out_seconds) +
                   ":d=" + ffmpeg::filter_seconds_text(fade.fade_out_seconds);
  }
  return description.empty() ? "null" : description;
}

std::optional<std::int64_t> fade_timeline_microseconds(const VideoFadeRange& fade, std::int64_t pts,
                                                      AVRational time_base) {
  if (pts == AV_NOPTS_VALUE || pts < fade.start_pts) return std::nullopt;
  // With a time base of 1/90000, start_pts 9000, pts 99000 and an offset of 2.5, this is 1.0 + 2.5
  // = 3.5 seconds, returned as 3500000.
  const double seconds =
      static_cast<double>(pts - fade.start_pts) * av_q2d(time_base) + fade.timeline_offset_seconds;
  const double microseconds = std::nearbyint(seconds * 1000000.0);
  // Beyond this the filter's own time arithmetic would overflow.
  constexpr double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
  // Tested before the cast, since converting a double outside the integer's range is undefined.
  if (!std::isfinite(microseconds) || std::fabs(microseconds) > limit) return std::nullopt;
  return static_cast<std::int64_t>(microseconds);
}

int BoundaryFadeGraph::build(const AVFrame& picture, const VideoFadeRange& fade) {
  graph_.reset(avfilter_graph_alloc());
  if (!graph_) return AVERROR(ENOMEM);
  // With automatic conversion off, a pixel format the fade cannot take makes the configuration
  // fail instead of being silently converted.
  avfilter_graph_set_auto_convert(graph_.get(), AVFILTER_AUTO_CONVERT_NONE);
  const AVFilter* buffer = avfilter_get_by_name("buffer");
  const AVFilter* buffersink = avfilter_get_by_name("buffersink");
  if (buffer == nullptr || buffersink == nullptr) return AVERROR_FILTER_NOT_FOUND;
  // The graph owns both filter contexts, so source_ and sink_ are valid only as long as graph_ is.
  if (const int status = avfilter_graph_create_filter(&source_, buffer, "in", buffer_arguments(picture).c_str(),
                                                      nullptr, graph_.get());
      status < 0)
    return status;
  if (const int status = avfilter_graph_create_filter(&sink_, buffersink, "out", nullptr, nullptr, graph_.get());
      status < 0)
    return status;

  // The names are seen from the parsed text: the source's open output "in" feeds the fade, and the
  // fade's result goes to the sink's open input "out".
  ffmpeg::FilterInOutList outputs;
  ffmpeg::FilterInOutList inputs;
  if (outputs.list == nullptr || inputs.list == nullptr) return AVERROR(ENOMEM);
  // The list frees its names with FFmpeg's allocator, so they have to be av_strdup copies, not
  // literals.
  outputs.list->name = av_strdup("in");
  outputs.list->filter_ctx = source_;
  outputs.list->pad_idx = 0;
  inputs.list->name = av_strdup("out");
  inputs.list->filter_ctx = sink_;
  inputs.list->pad_idx = 0;
  if (outputs.list->name == nullptr || inputs.list->name == nullptr) return AVERROR(ENOMEM);
  const std::string description = boundary_fade_description(fade);
  if (const int status =
          avfilter_graph_parse_ptr(graph_.get(), description.c_str(), &inputs.list, &outputs.list, nullptr);
      status < 0)
    return status;
  return avfilter_graph_config(graph_.get(), nullptr);
}

int BoundaryFadeGraph::apply(AVFrame* picture, const VideoFadeRange& fade) {
  if (!graph_) {
    if (const int status = build(*picture, fade); status < 0) {
      // A half-built graph is never used for a later picture.
      graph_.reset();
      return status;
    }
  }
  // KEEP_REF leaves the caller's picture intact if the source refuses it.
  if (const int status = av_buffersrc_add_frame_flags(source_, picture, AV_BUFFERSRC_FLAG_KEEP_REF); status < 0)
    return status;
  // The sink writes into the same frame, so the old references must be released first or they
  // would leak. If the sink then fails, the picture is left empty.
  av_frame_unref(picture);
  return av_buffersink_get_frame(sink_, picture);
}

}  // namespace veltrane::media::boundary
