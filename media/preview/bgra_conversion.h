#pragma once
// Preview pictures as packed BGRA for the editor's window and the shared
// preview mapping, and a fixed tone curve for showing high-dynamic-range
// material on a standard-range display. Neither touches its input.

#include <cstdint>
#include <memory>

#include "core/preview_frame.h"

namespace veltrane::media::preview {

// The picture scaled (bilinear) to width x height BGRA; a width or height
// below 1 keeps the source's. The colour fields still describe the source;
// the pixels are full-range RGB. Null when the source has no pixels, too few
// for its format and size, or the scaler refuses. One scaler context per
// thread is kept and rebuilt only when the geometry or source format changes.
std::shared_ptr<core::PreviewFrame> convert_preview_to_bgra(const std::shared_ptr<core::PreviewFrame>& frame,
                                                            std::int32_t width, std::int32_t height);

// The same conversion into `result`, every field rewritten and its pixel
// memory reused: a caller converting picture after picture (a preview
// session) keeps one record instead of allocating and first touching 8 MB per
// 1080p picture. False, `result` unspecified, where the other form gives null.
bool convert_preview_to_bgra_into(const core::PreviewFrame& frame, std::int32_t width, std::int32_t height,
                                  core::PreviewFrame& result);

// A copy of a BGRA picture with every colour byte v replaced by
// v * 255 / (v + 128), alpha kept; null for anything but a BGRA picture with
// pixels, at least height x stride bytes of them.
std::shared_ptr<core::PreviewFrame> tone_map_bgra_sdr(const std::shared_ptr<core::PreviewFrame>& frame);

}  // namespace veltrane::media::preview
