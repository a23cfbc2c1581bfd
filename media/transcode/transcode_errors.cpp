/*
 * Turns an FFmpeg error number into text through a zeroed, fixed-size buffer.
 */
#include "media/transcode/transcode_errors.h"

extern "C" {
#include <libavutil/error.h>
}

namespace veltrane::media {

std::string ffmpeg_error_text(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace veltrane::media
