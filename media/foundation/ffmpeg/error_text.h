#pragma once
// FFmpeg's description of an error code, as reports and failure texts carry it.

#include <string>

namespace veltrane::media::ffmpeg {

// av_strerror's text (at most 63 characters); it comes from the C library,
// so a report escapes it.
std::string error_text(int code);

}  // namespace veltrane::media::ffmpeg
