#pragma once
// The container probe: one "probe-v1" line describing a media file, its
// fingerprint, container, streams and chapters. Callers find values in it by
// searching for keys, so the key order and the absence of whitespace are part
// of the format.

#include <filesystem>
#include <string>

struct AVStream;

namespace veltrane::media {

// The "probe-v1" text of `path`, or {"error":"FFmpeg could not open input"} /
// {"error":"FFmpeg could not read stream info"}. Opening and reading stream
// information share one 5-second deadline. The fingerprint is taken first: a
// path that is not a regular file throws its error ("source is not a regular
// file") before FFmpeg sees the path.
std::string probe_container(const std::filesystem::path& path);

// Appends the probe's object for one stream of an opened container.
void append_probe_stream(std::string& text, const AVStream& stream);

}  // namespace veltrane::media
