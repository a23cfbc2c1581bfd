#include "media/foundation/ffmpeg/ffmpeg_logging.h"

extern "C" {
#include <libavutil/log.h>
}

namespace veltrane::media::ffmpeg {

void configure_ffmpeg_logging() { av_log_set_level(AV_LOG_ERROR); }

}  // namespace veltrane::media::ffmpeg
