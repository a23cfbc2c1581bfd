/*
 * Takes one picture per call, through the presenter or a BGRA conversion, counts it and tells the
 * caller whether to go on.
 */
#include "media/preview/decode_benchmark_sink.h"

#include "media/preview/bgra_conversion.h"
#include "media/preview/gpu_preview_presenter.h"

namespace veltrane::media::preview {

bool DecodeBenchmarkSink::operator()(const std::shared_ptr<core::PreviewFrame>& picture) {
  if (picture && picture->gpu) {
    if (!presenter.receive(*picture->gpu)) {
      failed = true;
      return false;
    }
    presented = true;
    width = picture->width;
    height = picture->height;
    ++gpu_frames;
  } else {
    // A null picture lands here too; the conversion answers null for it, so it ends as failed.
    const std::shared_ptr<core::PreviewFrame> converted = convert_preview_to_bgra(picture, 0, 0);
    if (!converted) {
      failed = true;
      return false;
    }
    if (frames == 0) {
      width = converted->width;
      height = converted->height;
    }
  }
  ++frames;
  return frames < limit;
}

}  // namespace veltrane::media::preview
