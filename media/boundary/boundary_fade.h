#pragma once
// The fade of re-encoded boundary pictures: FFmpeg's "fade" filter over
// pictures stamped with their time on the output timeline, so that a fade
// requested for a whole exported clip darkens exactly its share of pictures
// in each re-encoded range. Internal to media/boundary.

#include <cstdint>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/boundary/boundary_encode.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFilterContext;
struct AVFrame;

namespace veltrane::media::boundary {

// The filter description of a fade request: a one-picture fade-in for a clip
// of no length, else the fade-in and fade-out by time (seconds with six
// decimals), else "null".
std::string boundary_fade_description(const VideoFadeRange& fade);

// Microseconds on the output timeline of the source picture at `pts` (in
// `time_base`); empty when the pts is unknown, lies before the fade's
// `start_pts`, or the time is not representable.
std::optional<std::int64_t> fade_timeline_microseconds(const VideoFadeRange& fade, std::int64_t pts,
                                                      AVRational time_base);

// One graph per encode attempt, built from the first faded picture. The
// pictures keep their own colour properties: nothing converts them.
class BoundaryFadeGraph {
 public:
  // Replaces `picture` (its pts in microseconds on the output timeline) by its
  // faded form. Returns 0 or the negative FFmpeg code of the failed step.
  int apply(AVFrame* picture, const VideoFadeRange& fade);

 private:
  int build(const AVFrame& picture, const VideoFadeRange& fade);

  ffmpeg::FilterGraphHandle graph_;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
};

}  // namespace veltrane::media::boundary
