/*
 * Runs GPU frames through a cached three-filter graph. scale() compares the frame and target with
 * the values recorded by the last successful configure(), rebuilds on a difference, then pushes
 * one frame in and pulls one out. Any failure ends in reset(), so the graph is either fully
 * configured or absent, and the next call starts afresh.
 */
#include "media/foundation/ffmpeg/hardware_frame_scaler.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::ffmpeg {
namespace {

bool is_gpu_format(int format) { return format == AV_PIX_FMT_D3D11 || format == AV_PIX_FMT_VULKAN; }

// Buffer source parameters from the frame. FFmpeg 5.1's parameter block has no
// colour space, colour range or alpha mode; frames keep their own.
bool set_source_parameters(AVFilterContext* source, const AVFrame* frame) {
  AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc();
  if (parameters == nullptr) return false;
  parameters->format = frame->format;
  parameters->time_base = AVRational{1, 1000000};
  parameters->width = frame->width;
  parameters->height = frame->height;
  // An unknown ratio, 0/1 in FFmpeg, becomes square pixels.
  parameters->sample_aspect_ratio =
      frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
  // av_buffersrc_parameters_set takes its own reference, so this one is released below on success
  // and failure alike; av_free would free only the block and leak it.
  parameters->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
  bool set = parameters->hw_frames_ctx != nullptr && av_buffersrc_parameters_set(source, parameters) >= 0;
  av_buffer_unref(&parameters->hw_frames_ctx);
  av_free(parameters);
  return set;
}

}  // namespace

std::optional<HardwareScaleFilter> hardware_scale_filter(AVPixelFormat format, int width, int height) {
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  if (format == AV_PIX_FMT_D3D11) {
    // Direct3D 11 scaling always delivers NV12 surfaces.
    return HardwareScaleFilter{"scale_d3d11", "width=" + w + ":height=" + h + ":format=nv12"};
  }
  // For 320 by 180 this gives "w=320:h=180"; without a format argument the filter keeps the
  // input's software format.
  if (format == AV_PIX_FMT_VULKAN) return HardwareScaleFilter{"scale_vulkan", "w=" + w + ":h=" + h};
  return std::nullopt;
}

HardwareFrameScaler::~HardwareFrameScaler() { reset(); }

void HardwareFrameScaler::reset() {
  // Frees the filters with the graph and nulls `graph`; the three filter pointers were only
  // borrowed from it, so clearing them is enough.
  avfilter_graph_free(&graph);
  source = nullptr;
  scale_filter = nullptr;
  sink = nullptr;
  source_width = source_height = target_width = target_height = 0;
  pixel_format = -1;
  filter_name.clear();
}

bool HardwareFrameScaler::configure(const AVFrame* frame, int width, int height) {
  reset();
  if (frame == nullptr || frame->hw_frames_ctx == nullptr || width <= 0 || height <= 0) return false;
  const auto filter = hardware_scale_filter(static_cast<AVPixelFormat>(frame->format), width, height);
  if (!filter) return false;
  filter_name = filter->name;

  graph = avfilter_graph_alloc();
  const AVFilter* buffer = avfilter_get_by_name("buffer");
  const AVFilter* scaler = avfilter_get_by_name(filter->name.c_str());
  const AVFilter* buffersink = avfilter_get_by_name("buffersink");
  if (graph == nullptr || buffer == nullptr || scaler == nullptr || buffersink == nullptr) {
    reset();
    return false;
  }

  // Allocated without initialising, unlike the other two: the buffer source must know the format,
  // size and hardware frames context before its init runs.
  source = avfilter_graph_alloc_filter(graph, buffer, "hardware-input");
  // The chain stops at the first failure; filters made by then belong to the graph, so reset()
  // frees them.
  bool built = source != nullptr && set_source_parameters(source, frame) &&
               avfilter_init_str(source, nullptr) >= 0 &&
               avfilter_graph_create_filter(&scale_filter, scaler, "hardware-scale", filter->arguments.c_str(),
                                            nullptr, graph) >= 0 &&
               avfilter_graph_create_filter(&sink, buffersink, "hardware-output", nullptr, nullptr, graph) >= 0 &&
               avfilter_link(source, 0, scale_filter, 0) >= 0 && avfilter_link(scale_filter, 0, sink, 0) >= 0 &&
               avfilter_graph_config(graph, nullptr) >= 0;
  if (!built) {
    reset();
    return false;
  }
  // Recorded only after the graph is complete, since scale() takes these values as proof that it
  // fits.
  source_width = frame->width;
  source_height = frame->height;
  target_width = width;
  target_height = height;
  pixel_format = frame->format;
  return true;
}

AVFrame* HardwareFrameScaler::scale(const AVFrame* frame, AVFrame* output, int width, int height) {
  if (frame == nullptr || output == nullptr) return nullptr;
  if (!is_gpu_format(frame->format)) return nullptr;
  // 1920x1080 frames scaled to 320x180 build the graph once; asking for 640x360 next, or passing a
  // frame in the other GPU format, rebuilds it.
  const bool reusable = graph != nullptr && source_width == frame->width && source_height == frame->height &&
                        target_width == width && target_height == height && pixel_format == frame->format;
  if (!reusable && !configure(frame, width, height)) return nullptr;
  // The sink overwrites the frame without releasing what it held, so an earlier picture left here
  // would leak.
  av_frame_unref(output);
  // A graph that refused a frame is not trusted with the next one.
  if (av_buffersrc_add_frame_flags(source, const_cast<AVFrame*>(frame), AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
      av_buffersink_get_frame(sink, output) < 0) {
    // An EAGAIN from the sink lands here too: each frame pushed must give one back at once.
    reset();
    return nullptr;
  }
  return output;
}

}  // namespace veltrane::media::ffmpeg
