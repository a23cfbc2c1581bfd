#pragma once
// FFmpeg's description of an error code, as the transcode's reports and
// failure texts carry it. Internal to media/transcode.

#include <string>

namespace veltrane::media {

// av_strerror's text (at most 63 characters); it comes from the C library,
// so a report escapes it.
std::string ffmpeg_error_text(int code);

}  // namespace veltrane::media
