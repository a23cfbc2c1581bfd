#pragma once
// The one record in which a preview picture travels: out of the decoders and
// converters, into the shared preview mapping, the worker's event lines and
// the command-line tool's transport. Always held by shared pointer; an empty
// pointer means no picture. Derived pictures are new records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::core {

// A picture that lives in a shared BGRA texture instead of in memory.
struct GpuPreview {
  std::uint64_t handle = 0;       // shared handle of the texture, valid across processes
  std::uint32_t adapter_low = 0;  // LUID of the adapter that owns the texture
  std::int32_t adapter_high = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct PreviewFrame {
  std::uint64_t sequence = 0;     // order and acknowledgement number of the picture
  std::uint64_t frame_index = 0;  // display-frame number in the source
  std::int64_t pts = 0;           // in the video stream's time base, where the producer sets it
  char picture_type = '?';        // 'D' IDR, 'I', 'P', 'B', ... ; '?' when not classified
  std::optional<GpuPreview> gpu;  // set only for pictures in a shared texture (then `pixels` is empty)
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Line size of the first plane as the producer reports it; decoders may pad
  // it. Planes in `pixels` are always packed at alignment 1: readers derive
  // their layout from the format and the size, never from this.
  std::int32_t stride = 0;
  std::int32_t pixel_format = 0;  // FFmpeg pixel-format value of `pixels`
  std::int32_t color_range = 0;   // FFmpeg colour enumerations; 0 when no producer set them
  std::int32_t color_primaries = 0;
  std::int32_t color_transfer = 0;
  std::int32_t colorspace = 0;
  std::string decode_backend = "software";
  std::string display_color_mode = "source";  // "source", "source-bgra", "tone-mapped-sdr" or "gpu-sdr"
  bool tone_mapped = false;
  std::vector<std::uint8_t> pixels;
};

}  // namespace veltrane::core
