#pragma once
// Scales hardware frames (Direct3D 11 or Vulkan) on the GPU, so that only the
// small result needs a transfer to system memory. One buffer -> scale ->
// buffersink graph is kept and reused while the input size, the target size and
// the pixel format stay the same; any change rebuilds it.

#include <optional>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace veltrane::media::ffmpeg {

struct HardwareScaleFilter {
  std::string name;       // "scale_d3d11" or "scale_vulkan"
  std::string arguments;  // e.g. "width=320:height=180:format=nv12"
};

// The GPU scale filter and its arguments for frames of the format; nothing for
// formats in system memory.
std::optional<HardwareScaleFilter> hardware_scale_filter(AVPixelFormat format, int width, int height);

class HardwareFrameScaler {
 public:
  HardwareFrameScaler() = default;
  ~HardwareFrameScaler();
  HardwareFrameScaler(const HardwareFrameScaler&) = delete;
  HardwareFrameScaler& operator=(const HardwareFrameScaler&) = delete;

  // Scales a hardware frame into `output` (owned by the caller; the result stays
  // on the GPU in the input's hardware format). Null on any failure, including
  // frames in system memory. The caller keeps its reference to `frame`.
  AVFrame* scale(const AVFrame* frame, AVFrame* output, int width, int height);

  // Builds the graph for the frame's size and format and the target size.
  bool configure(const AVFrame* frame, int width, int height);

  // Frees the graph and returns to the unconfigured state.
  void reset();

  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;        // "hardware-input"
  AVFilterContext* scale_filter = nullptr;  // "hardware-scale"
  AVFilterContext* sink = nullptr;          // "hardware-output"
  int source_width = 0;
  int source_height = 0;
  int target_width = 0;
  int target_height = 0;
  int pixel_format = -1;
  std::string filter_name;
};

}  // namespace veltrane::media::ffmpeg
