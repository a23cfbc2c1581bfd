#pragma once
// Thumbnail strips: a list of frames of one file decoded in one forward pass,
// one picture per request. Hardware decoding is tried first; when it leaves
// any picture missing the whole list is decoded again in software.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/preview_frame.h"

namespace veltrane::media::preview {

// (frame number, presentation timestamp in the video stream's time base)
using ThumbnailRequest = std::pair<std::uint64_t, std::int64_t>;

// One picture per request, in request order, null where none was decoded.
// The pass seeks once (by the key-picture rule) to the first request's
// timestamp; each request takes the first frame at or after its timestamp
// and every later request at or below that frame's timestamp takes the same
// frame, so the list is meant in ascending order. Hardware frames are scaled
// on the GPU to `width` (0 or less: full size) when the device can; other
// pictures come at their decoded size for the caller to scale.
std::vector<std::shared_ptr<core::PreviewFrame>> decode_preview_frames(const std::string& path,
                                                                       const std::vector<ThumbnailRequest>& requests,
                                                                       std::int32_t width);

// Height of a GPU-scaled thumbnail `width` wide of a frame_width x
// frame_height frame: truncated, at least 2, rounded down to even.
std::int64_t thumbnail_scaled_height(std::int64_t width, std::int64_t frame_width, std::int64_t frame_height);

// The decode path a batch picture names: "software" before any hardware
// frame, else the decoder's backend, followed by '+' and the scale filter
// once a frame was scaled on the GPU.
std::string batch_decode_backend(std::string_view backend, bool hardware_frame_met, bool scaled,
                                 std::string_view filter_name);

}  // namespace veltrane::media::preview
