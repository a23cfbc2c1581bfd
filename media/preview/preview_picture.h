#pragma once
// A decoded frame in system memory packed into a preview record.

#include <memory>

#include "core/preview_frame.h"

struct AVFrame;

namespace veltrane::media::preview {

// Size, first-plane line size, pixel format and the four colour fields of the
// frame, its planes packed at alignment 1 (the only copy of the pixels); the
// other fields keep their defaults. Null when the format and size give no
// buffer or the copy fails.
std::shared_ptr<core::PreviewFrame> pack_preview_picture(const AVFrame* frame);

// The same into `picture`, its pixel memory reused (a record packed frame
// after frame pays its allocation and first touch once); every other field is
// reset to its default first. False, `picture` unspecified, where the other
// form gives null.
bool pack_preview_picture_into(const AVFrame* frame, core::PreviewFrame& picture);

}  // namespace veltrane::media::preview
