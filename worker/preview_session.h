#pragma once
// The scrubbing server of the editor's window: one decode session on a source,
// one request per line on standard input, each answered by a BGRA picture in a
// shared preview mapping and event lines ("worker-preview-shared-v1") on
// standard output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::worker {

// A request line: frame index, pts or "none", mapping name.
struct PreviewRequest {
  std::uint64_t frame_index = 0;
  std::optional<std::int64_t> pts;
  std::string name;

  bool operator==(const PreviewRequest&) const = default;
};

// Longest request line held; a longer one is malformed. A valid request is
// under 250 bytes plus white space.
inline constexpr std::size_t max_request_line = 64 * 1024;

// The three white-space-separated tokens of a request line; none when the
// line breaks any rule (the session then ends with 2).
std::optional<PreviewRequest> parse_preview_request(std::string_view line);

// The request as a line of three tokens that parses back to it.
std::string preview_request_line(const PreviewRequest& request);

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
