#pragma once
// Numbers written into FFmpeg filter descriptions.

#include <string>

namespace veltrane::media::ffmpeg {

// `seconds` in fixed notation with six decimals ("12.000000", "-0.500000"),
// the form "%f" gives, whatever the process's locale.
std::string filter_seconds_text(double seconds);

}  // namespace veltrane::media::ffmpeg
