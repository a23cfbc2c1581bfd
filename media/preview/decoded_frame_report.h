#pragma once
// "decoded-frame-v1": one video frame of a file decoded in software with
// FFmpeg's default settings (single-threaded, so the hash never depends on
// the machine) and described by its timestamp, geometry, format, colour
// description and a 64-bit hash of its pixels.

#include <cstdint>
#include <string>

namespace veltrane::media {

// The report of display frame `frame_index` of the first video stream, or a
// one-key {"error":...} text. `max_decoded` > 0 stops reading once that many
// frames were decoded without a match (the decoder is still drained).
std::string decode_frame(const std::string& path, std::uint64_t frame_index, std::uint64_t max_decoded);

}  // namespace veltrane::media
