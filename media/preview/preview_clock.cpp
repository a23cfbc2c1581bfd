/*
 * Expresses the audio position in video ticks and sorts its distance from the video position into
 * hold, advance or present. The sums run in unsigned 64 bits because signed overflow is undefined.
 */
#include "media/preview/preview_clock.h"

namespace veltrane::media::preview {

namespace {

std::int64_t wrapped(std::uint64_t value) { return static_cast<std::int64_t>(value); }

}  // namespace

// With audio at 1/48000, video at 1/25, audio_pts 96000 and video_pts 53, the audio stands at
// 96000 * 25 / 48000 = 50 video ticks and the drift is 3.
std::int64_t PreviewClock::video_drift_ticks() const {
  const std::int64_t denominator = wrapped(static_cast<std::uint64_t>(audio_den) * static_cast<std::uint64_t>(video_num));
  if (denominator == 0) return video_pts;
  const std::int64_t numerator = wrapped(static_cast<std::uint64_t>(audio_pts) * static_cast<std::uint64_t>(audio_num) *
                                         static_cast<std::uint64_t>(video_den));
  const std::int64_t audio_in_video_ticks =
      denominator == -1 ? wrapped(0 - static_cast<std::uint64_t>(numerator)) : numerator / denominator;
  return wrapped(static_cast<std::uint64_t>(video_pts) - static_cast<std::uint64_t>(audio_in_video_ticks));
}

int PreviewSynchronizer::update(std::int64_t audio, std::int64_t video) {
  audio_pts = audio;
  video_pts = video;
  const std::int64_t drift = video_drift_ticks();
  // The lower bound wraps like the rest of the arithmetic (-INT64_MIN is INT64_MIN).
  const std::int64_t lower = wrapped(0 - static_cast<std::uint64_t>(tolerance));
  // Both comparisons are strict, so a drift exactly at the tolerance still presents.
  if (drift > tolerance) return sync_hold_video;
  if (drift < lower) return sync_advance_video;
  return sync_present;
}

const char* sync_action_word(int action) {
  switch (action) {
    case sync_hold_video:
      return "hold_video";
    case sync_advance_video:
      return "advance_video";
    default:
      return "present";
  }
}

}  // namespace veltrane::media::preview
