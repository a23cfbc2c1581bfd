#pragma once
// The display side of the GPU preview exchange: opens the shared BGRA texture
// a descriptor names, copies each announced picture under the keyed mutex
// into a private frame cache, draws the cache letterboxed into a window and
// reads it back. In the worker it stands in for the editor's window in the
// measurements. Nothing throws: a failure answers false (or nothing) and
// leaves one of the fixed texts in `error`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/preview_frame.h"

namespace veltrane::platform {
struct OffscreenWindow;
}

namespace veltrane::media::preview {

// A window handle: the off-screen target a present draws into.
using PreviewWindow = platform::OffscreenWindow*;

class GpuPreviewPresenter {
 public:
  struct Impl;

  GpuPreviewPresenter();
  ~GpuPreviewPresenter();
  GpuPreviewPresenter(const GpuPreviewPresenter&) = delete;
  GpuPreviewPresenter& operator=(const GpuPreviewPresenter&) = delete;

  // Makes the described picture the frame cache's content.
  bool receive(const core::GpuPreview& preview);
  // Draws the cache into the window, letterboxed to `aspect` (the picture's
  // own when not above 0).
  bool present(PreviewWindow window, std::int32_t width, std::int32_t height, double aspect);
  // The cache as tightly packed BGRA rows; empty without a cache.
  std::vector<std::uint8_t> diagnostic_readback() const;
  // The text of the last failure; a later success does not clear it.
  const std::string& error() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::media::preview
