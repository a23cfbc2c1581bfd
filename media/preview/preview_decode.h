#pragma once
// One preview picture of a file's video, in the decoder's own pixel format.
// Each call opens the file, decodes and closes it; hardware decoding is tried
// first and the whole attempt is repeated in software when it gives nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/preview_frame.h"

namespace veltrane::media::preview {

// Display frame `frame_index` of the first video stream: the first frame at
// or after `pts` when the caller knows it (the stream's time base), else at
// the timestamp the decoded frame index records for the frame, else the
// frame_index-th frame decoded from the start. Null when no picture results.
std::shared_ptr<core::PreviewFrame> decode_preview_frame(const std::string& path, std::uint64_t frame_index,
                                                         std::optional<std::int64_t> pts);

}  // namespace veltrane::media::preview
