#pragma once
// What a source's video stream tells the rate rules: its codec, the bit rate
// it states and where that figure came from, its size, rate and depth. Read
// from an input whose stream information has been read; the transcode, the
// worker's smart-profile resolution and the edit export all fill theirs here.

#include <filesystem>
#include <optional>
#include <string>

#include "media/transcode/rate_rules.h"

struct AVStream;

namespace veltrane::media::transcode {

struct VideoRateSourceReading {
  VideoRateSource source;
  // "stream-metadata", "stream-tag" or "pixel-rate-estimate".
  std::string basis = "pixel-rate-estimate";
};

// The stream's codec parameters' bit rate when above 0; else the first of the
// tags "BPS" and "BPS-eng" that is wholly a decimal integer above 0; else 0.
// FFV1 and ProRes always count as "pixel-rate-estimate" (the rate rule never
// scales their figures). The rate is the stream's average rate (25 when it
// states none), the depth that of the first component of its pixel format
// (8 when FFmpeg does not describe it).
VideoRateSourceReading read_video_rate_source(const AVStream& stream);

// The same of the best video stream of the file at `path` (opened and its
// stream information read); empty when it cannot be opened or has no video.
std::optional<VideoRateSourceReading> read_source_video_rate(const std::filesystem::path& path);

}  // namespace veltrane::media::transcode
