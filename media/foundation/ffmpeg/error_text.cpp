#include "media/foundation/ffmpeg/error_text.h"

#include "media/foundation/ffmpeg/local_file.h"

extern "C" {
#include <libavutil/error.h>
}

namespace veltrane::media::ffmpeg {

std::string error_text(int code) {
  if (code == kInputCutShort) return "File ends short of what its index, header or last packet names";
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string output_write_failure(std::string_view output, int code) {
  return "output " + std::string(output) + " could not be written: " + error_text(code);
}

}  // namespace veltrane::media::ffmpeg
