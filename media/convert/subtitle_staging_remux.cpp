/*
 * Runs the general container remux with default transport-stream options, marks the result as a
 * work piece, and hands its report back as JSON text.
 */
#include "media/convert/subtitle_staging_remux.h"

#include "media/convert/container_remux_report.h"
#include "media/convert/remux_media_container.h"

namespace veltrane::media::convert {

std::string remux_for_subtitle_staging(const std::string& input, const std::string& output) {
  return to_json(remux_media_container(input, output, MpegTsMuxOptions{}, {}, {}, nullptr, false, true, nullptr, {}, {},
                                       {}, nullptr, nullptr, ffmpeg::WrittenFile::work_piece));
}

}  // namespace veltrane::media::convert
