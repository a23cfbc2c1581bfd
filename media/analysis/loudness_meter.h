#pragma once
// The loudness meter of a scan: FFmpeg's "ebur128" filter between an "abuffer"
// source and an "abuffersink", on one thread. The filter measures integrated
// loudness and loudness range only; the scan takes the peaks itself
// (audio_peaks.h), which the filter's per-frame values give too coarsely.

#include <cstdint>
#include <limits>
#include <string_view>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

struct AVFilterContext;
struct AVFrame;

namespace veltrane::media::analysis {

class Meter {
 public:
  Meter() = default;
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Builds the graph for audio shaped like `first`. A layout of unspecified
  // order is measured as FFmpeg's default layout of that channel count (the
  // filter refuses unspecified ones), so surround weighting agrees with
  // FFmpeg's own tools.
  bool open(const AVFrame* first, bool dual_mono);

  // Pushes `frame` (its samples, rate and format as opened; pts set by the
  // caller) and pulls what the sink offers. The frame's layout is replaced by
  // the meter's. False when the graph refuses it.
  bool push(AVFrame* frame);
  // Ends the input and pulls the rest; false unless the sink ends cleanly.
  bool finish();

  // "integrated" or "range": the values of the last block the filter
  // completed; NaN when none did or for another name.
  double value(std::string_view name) const;

 private:
  bool drain_sink();

  ffmpeg::FilterGraphHandle graph_;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  ffmpeg::FrameHandle output_;
  AVChannelLayout layout_{};
  double integrated_ = std::numeric_limits<double>::quiet_NaN();
  double range_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace veltrane::media::analysis
