#pragma once
// A range of a source's display frames held against the frames the source
// holds. A project or a request is cut from its source's frames: a range that
// is empty or reversed, that ends past the last frame, or that names a source
// with no frames to count was cut from another file (or from nothing), so every
// reader and writer of projects and ranges refuses it with this one sentence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::project {

// Why frames [first, end) are no range of a source of `frame_count` frames
// (none: the source could not be counted), as a sentence naming `what` ("The
// frame range", "The project's segment"), the values and the count; none when
// the range lies within the source.
std::optional<std::string> frame_range_refusal(std::string_view what, std::uint64_t first, std::uint64_t end,
                                               std::optional<std::uint64_t> frame_count);

// The refusal of the first (first, end) segment, in order, that is no range of
// the source; none when every one lies within it.
std::optional<std::string> segments_refusal(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& segments,
                                            std::optional<std::uint64_t> frame_count);

}  // namespace veltrane::project
