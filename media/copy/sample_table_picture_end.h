#pragma once
// The last picture's own duration as an MP4 or MOV file's sample table keeps
// it. Cameras and phones give a file's last sample its own duration there;
// FFmpeg 5.1's reader hands out packet durations of one tick for some such
// files, so a writer that ends a stream by its last packet's duration would
// cut its last picture short.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct AVFormatContext;

namespace veltrane::media::copy {

// The own duration of the last picture of video stream `stream` of `input`
// (an MP4 or MOV file opened from `path`), in ticks of the stream's clock:
// the last entry of its decode-time table, where that table holds as many
// samples as `shown` (the shown times FFmpeg read, any order) on the
// stream's own clock. Empty for other containers, a fragmented file, or a
// table that does not agree with what FFmpeg read.
std::optional<std::int64_t> sample_table_last_duration(const std::string& path, const AVFormatContext* input,
                                                       int stream, std::span<const std::int64_t> shown);

}  // namespace veltrane::media::copy
