#pragma once
// The container probe: one "probe-v1" line describing a media file, its
// fingerprint, container, streams and chapters. Callers find values in it by
// searching for keys, so the key order and the absence of whitespace are part
// of the format.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct AVStream;

namespace veltrane::media::probe {

// The "probe-v1" text of `path`, or {"error":"FFmpeg could not open input"} /
// {"error":"FFmpeg could not read stream info"} with a "detail" naming the
// file and why. Opening and reading stream
// information share one 5-second deadline. The fingerprint is taken first: a
// path that is not a regular file throws its error ("source is not a regular
// file") before FFmpeg sees the path.
std::string probe_container(const std::filesystem::path& path);

// The time base the preview clock takes for the video of `path`: that of its
// first video stream, else of its first stream, else of its first chapter.
// The path is opened and refused as probe_container opens and refuses it (the
// same throw); empty when the open fails or the file has none of them.
struct ProbedTimeBase {
  std::int64_t num = 0;
  std::int64_t den = 0;
};
std::optional<ProbedTimeBase> probe_video_time_base(const std::filesystem::path& path);

// Appends the probe's object for one stream of an opened container.
void append_probe_stream(std::string& text, const AVStream& stream);

}  // namespace veltrane::media::probe
