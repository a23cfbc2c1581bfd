/*
 * Sets FFmpeg's log level and counts live quiet guards under one mutex, so overlapping probes
 * lower and restore it once.
 */
#include "media/foundation/ffmpeg/ffmpeg_logging.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace veltrane::media::ffmpeg {

namespace {

std::mutex quiet_mutex;
int quiet_guards = 0;
int level_before_quiet = AV_LOG_ERROR;

}  // namespace

void configure_ffmpeg_logging() { av_log_set_level(AV_LOG_ERROR); }

QuietHardwareProbe::QuietHardwareProbe() {
  const std::lock_guard lock(quiet_mutex);
  if (quiet_guards++ == 0) {
    // Saved by the first guard alone: a second would save AV_LOG_QUIET and the log would stay
    // silent.
    level_before_quiet = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
  }
}

QuietHardwareProbe::~QuietHardwareProbe() {
  const std::lock_guard lock(quiet_mutex);
  if (--quiet_guards == 0) av_log_set_level(level_before_quiet);
}

}  // namespace veltrane::media::ffmpeg
