#pragma once
// The sink of the decode benchmarks (the worker's stream benchmarks and the
// hardware self-test's decode benchmark): every picture is taken as a
// display would take it, as fast as it comes, and kept by no one. A GPU
// picture goes to a presenter's `receive`; any other is converted to BGRA and
// dropped. Each caller draws its own verdict from what the sink counted.

#include <cstdint>
#include <memory>

#include "core/preview_frame.h"

namespace veltrane::media::preview {
class GpuPreviewPresenter;
}

namespace veltrane::media::preview {

struct DecodeBenchmarkSink {
  DecodeBenchmarkSink(GpuPreviewPresenter& presenter, std::uint64_t limit) : presenter(presenter), limit(limit) {}

  // True while fewer than `limit` pictures were taken; false after a picture
  // that could not be taken (then `failed`). A limit of 0 still takes one.
  bool operator()(const std::shared_ptr<core::PreviewFrame>& picture);

  GpuPreviewPresenter& presenter;
  std::uint64_t limit = 0;
  std::uint64_t frames = 0;      // pictures taken
  std::uint64_t gpu_frames = 0;  // of them, GPU pictures the presenter received
  bool failed = false;
  bool presented = false;        // a GPU picture was received
  // The size of every received GPU picture, and of the first converted picture
  // when it was the first taken: the last GPU picture's size once any came.
  std::int32_t width = 0;
  std::int32_t height = 0;
};

}  // namespace veltrane::media::preview
