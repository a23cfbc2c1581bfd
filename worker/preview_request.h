#pragma once
// The request lines of the preview session: frame index, pts or "none",
// mapping name, separated by white space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::worker {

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
// line breaks any rule: a frame index of digits with an optional '+' that fits
// 64 unsigned bits, "none" or a signed 64-bit number with an optional '+' or
// '-', a name of 1 to 200 letters, digits, '-' or '_'.
std::optional<PreviewRequest> parse_preview_request(std::string_view line);

// The request as a line of three tokens that parses back to it.
std::string preview_request_line(const PreviewRequest& request);

}  // namespace veltrane::worker
