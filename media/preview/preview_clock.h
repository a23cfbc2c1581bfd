#pragma once
// Whether a video picture may be shown now, against the audio position: the
// distance between the last video and the last audio timestamp in video
// ticks, compared with a tolerance.
//
// The drift is defined for every input the command lines can give: products
// are formed in unsigned 64 bits left to right and wrap, the quotient is a
// signed division truncated toward zero, and the one quotient outside the
// type, INT64_MIN / -1, is INT64_MIN. The worker and the tool both compute it
// here.

#include <cstdint>

namespace veltrane::media::preview {

struct PreviewClock {
  std::int64_t audio_num = 1;  // audio time base: audio_num / audio_den seconds a tick
  std::int64_t audio_den = 1;
  std::int64_t video_num = 1;
  std::int64_t video_den = 1;
  std::int64_t audio_pts = 0;  // audio ticks
  std::int64_t video_pts = 0;  // video ticks
  std::int64_t tolerance = 0;  // video ticks

  // video_pts - audio_pts * audio_num * video_den / (audio_den * video_num);
  // video_pts itself when the denominator product is 0.
  std::int64_t video_drift_ticks() const;
};

inline constexpr int sync_present = 0;
inline constexpr int sync_hold_video = 1;
inline constexpr int sync_advance_video = 2;

struct PreviewSynchronizer : PreviewClock {
  // Stores both timestamps; 1 when the drift exceeds the tolerance (video
  // ahead), 2 when it lies below minus the tolerance (video behind), else 0.
  int update(std::int64_t audio, std::int64_t video);
};

// "present", "hold_video" or "advance_video".
const char* sync_action_word(int action);

}  // namespace veltrane::media::preview
