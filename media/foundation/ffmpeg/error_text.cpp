/*
 * Turns FFmpeg error codes into text for reports: one code gets a fixed sentence, the others get
 * av_strerror's words, and a failed output gets a longer sentence built on that text.
 */
#include "media/foundation/ffmpeg/error_text.h"

#include "media/foundation/ffmpeg/local_file.h"

extern "C" {
#include <libavutil/error.h>
}

namespace veltrane::media::ffmpeg {

std::string error_text(int code) {
  if (code == kInputCutShort) return "File ends short of what its index, header or last packet names";
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // The result can be ignored: for a code without a description av_strerror still writes a generic
  // text with the number.
  av_strerror(code, text, sizeof text);
  return text;
}

std::string output_write_failure(std::string_view output, int code) {
  std::string sentence = "output " + std::string(output) + " could not be written: " + error_text(code);
  if (code == AVERROR(ENOSPC) || code == AVERROR(EDQUOT)) {
    sentence += "; free space where the output is written, or write it elsewhere";
  } else if (code == AVERROR(EROFS)) {
    sentence += "; its folder is on a read-only file system: write the output elsewhere";
  }
  return sentence;
}

bool is_output_disk_failure(int code) {
  // EFBIG counts here although output_write_failure adds no advice for it.
  return code == AVERROR(ENOSPC) || code == AVERROR(EDQUOT) || code == AVERROR(EROFS) || code == AVERROR(EFBIG);
}

}  // namespace veltrane::media::ffmpeg
