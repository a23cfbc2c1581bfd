#pragma once
// Turns a picture that a hardware decoder left in a decoder texture into a
// BGRA picture in a texture shared with the display process, so that it
// reaches the editor's window without passing through system memory. The
// texture and the converter are kept while the decoder's device and the
// picture size stay; any failed step switches the exporter off for good, and
// its caller then takes the memory path for every later frame.
//
// Keyed-mutex protocol of the shared texture: the producer takes key 0 and
// hands the picture over by releasing key 1; the display takes key 1, copies
// the picture and gives it back under key 0.

#include <memory>

#include "core/preview_frame.h"

struct AVFrame;

namespace veltrane::platform {
struct DecoderTexture;
}

namespace veltrane::media::preview {

class GpuPreviewExporter {
 public:
  struct Impl;

  GpuPreviewExporter();
  ~GpuPreviewExporter();
  GpuPreviewExporter(const GpuPreviewExporter&) = delete;
  GpuPreviewExporter& operator=(const GpuPreviewExporter&) = delete;

  // The frame as a GPU picture: `gpu` set, its size, stride width x 4, BGRA,
  // "d3d11va", "gpu-sdr", no pixels; the numbers, timestamp and letter are
  // the caller's. Empty when the frame is not a progressive standard-range
  // BT.709/BT.601 frame in a decoder texture (the exporter stays on), or when
  // a step fails (the exporter goes off for good).
  std::shared_ptr<core::PreviewFrame> convert(const AVFrame* frame);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::media::preview
