#pragma once
// The scrubbing server of the editor's window: one decode session on a source,
// one request per line on standard input, each answered by a BGRA picture in a
// shared preview mapping and event lines ("worker-preview-shared-v1") on
// standard output.

#include <cstdint>
#include <string>

#include "worker/preview_request.h"

namespace veltrane::worker {

// Height of a session picture scaled to `thumbnail_width`: the frame's height
// times that width over its width, truncated in 64 bits, at least 1; 0 (keep
// the decoded size) without a thumbnail width or a frame width.
std::int32_t preview_thumbnail_height(std::int32_t frame_width, std::int32_t frame_height, int thumbnail_width);

// Serves requests until "quit" or the end of standard input (0), a malformed
// or over-long line (2), or a picture that cannot be published or is not
// acknowledged (5). `thumbnail_width` above 0 scales the pictures to that
// width; `progressive` publishes an earlier picture met on the way first.
int preview_session(const std::string& input, const std::string& cancel_file, int thumbnail_width,
                    bool progressive);

}  // namespace veltrane::worker
