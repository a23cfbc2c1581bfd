#pragma once
// Choosing a video stream by its place among the video streams of an input:
// the stream ordinal the index and navigation requests name.

#include <cstdint>

struct AVFormatContext;
struct AVStream;

namespace veltrane::media {

// The video stream counted `ordinal` among the video streams of `input` (0 is
// the first), or null when there are not that many.
AVStream* video_stream_with_ordinal(const AVFormatContext* input, std::uint64_t ordinal);

}  // namespace veltrane::media
