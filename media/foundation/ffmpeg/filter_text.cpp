#include "media/foundation/ffmpeg/filter_text.h"

#include <charconv>

namespace veltrane::media::ffmpeg {

std::string filter_seconds_text(double seconds) {
  // The largest double takes 309 digits before the point.
  char text[400];
  const auto result = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 6);
  return std::string(text, result.ptr);
}

}  // namespace veltrane::media::ffmpeg
