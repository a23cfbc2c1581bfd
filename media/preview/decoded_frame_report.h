#pragma once
// "decoded-frame-v1": one video frame of a file decoded in software with
// FFmpeg's default settings (single-threaded, so the hash never depends on
// the machine) and described by its timestamp, geometry, format, colour
// description and a 64-bit hash of its pixels.

#include <cstdint>
#include <string>

namespace veltrane::media::preview {

enum class DecodeFrameFailure { none, open_failed, stream_info_failed, no_decoder, not_decoded };

struct DecodedFrameReport {
  DecodeFrameFailure failure = DecodeFrameFailure::none;
  std::uint64_t decoded_frames = 0;  // frames passed over, for `not_decoded`
  // The frame; meaningful without a failure.
  std::uint64_t frame_index = 0;
  std::int64_t pts = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t pixel_format = 0;
  std::int64_t color_range = 0;
  std::int64_t color_primaries = 0;
  std::int64_t color_transfer = 0;
  std::int64_t color_matrix = 0;
  std::uint64_t pixel_hash = 0;
};

// One line of JSON; a failure is an {"error":...} object.
std::string to_json(const DecodedFrameReport& report);

// Display frame `frame_index` of the first video stream. `max_decoded` > 0
// stops reading once that many frames were decoded without a match (the
// decoder is still drained). The second form is the first's text.
DecodedFrameReport decode_frame_report(const std::string& path, std::uint64_t frame_index, std::uint64_t max_decoded);
std::string decode_frame(const std::string& path, std::uint64_t frame_index, std::uint64_t max_decoded);

}  // namespace veltrane::media::preview
