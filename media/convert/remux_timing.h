#pragma once
// Pure pieces of the remux: the payload fingerprint of the restored audio and
// subtitle kinds, the decode-timestamp repair of containers other than
// Matroska, and the audit's decode-order rule. Private to this folder.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

namespace veltrane::media::convert {

// Packet count, byte count and FNV-1a 64 over every payload byte.
struct PcmAudit {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t hash = 14695981039346656037ull;

  void add(const std::uint8_t* data, std::size_t size);
  bool operator==(const PcmAudit&) const = default;
};

// Timestamps of one packet in its output stream's time base; `none` stands
// for FFmpeg's missing value.
struct RemuxPacketTimes {
  static constexpr std::int64_t none = INT64_MIN;
  std::int64_t pts = none;
  std::int64_t dts = none;
  std::int64_t duration = 0;
};

// Gives the packet decode timestamps that rise on its stream after `last` (the
// last one written there): a missing or non-rising one becomes last +
// duration (the presentation moved with it), the first one of reordered video
// without any becomes pts - delay x duration, and the presentation never
// precedes the decode time. `reordered_video` is video with a positive
// `video_delay`. False when a result does not fit in 64 bits.
bool repair_remux_timestamps(RemuxPacketTimes& times, std::optional<std::int64_t> last, bool reordered_video,
                             std::int64_t video_delay);

// A decode timestamp `dts` read after `previous` on the same stream, MPEG-1/2
// video in a transport stream: a step back of at most four durations is the
// splice of two recordings and tolerated. Never overflows.
bool tolerated_mpeg12_step_back(std::int64_t previous, std::int64_t dts, std::int64_t duration);

// A video stream of an engine's Matroska work file back on its source's clock
// (`clock`, the source stream's time base) at a constant `frame_rate`: the
// millisecond times (of `from`) of its pictures lie within the rounding of
// a picture grid anchored at the first time restored, and each goes to its
// grid point in the source's ticks. A time off the grid (a rate that varies)
// keeps its own, rescaled.
class VideoClockRestore {
 public:
  // A clock of at most a millisecond whose ticks do not make up one picture
  // (29.97 in Matroska's milliseconds) is divided until they do, onto the
  // rate's exact grid (1/30000). A clock coarser than a tenth of a
  // millisecond (an AVI's 1/25) is then divided until it is not, so that a
  // first picture off the source's own ticks (the delay of reordered
  // pictures in a container without presentation times) keeps its place
  // against the audio.
  VideoClockRestore(AVRational clock, AVRational frame_rate);
  // Whether the rate's pictures are far enough apart to be told apart after
  // the rounding (and both values are set).
  bool usable() const;
  AVRational clock() const { return clock_; }
  // `t` in the clock; `none` stays `none`.
  std::int64_t restore(std::int64_t t, AVRational from);
  // One picture in the clock, at least 1.
  std::int64_t frame_duration() const;
  // Whether the last time restored went to the grid.
  bool last_on_grid() const { return on_grid_; }

 private:
  AVRational clock_;
  AVRational rate_;
  std::optional<std::int64_t> origin_us_;
  std::int64_t origin_ticks_ = 0;
  bool on_grid_ = false;
};

// An audio stream of a work file back on its samples' clock (1/sample rate):
// a packet that starts within the rounding of where the one before ended
// follows it sample for sample; any other keeps its own time.
class AudioClockRestore {
 public:
  explicit AudioClockRestore(int sample_rate) : sample_rate_(sample_rate) {}
  bool usable() const { return sample_rate_ > 0; }
  AVRational clock() const { return AVRational{1, sample_rate_}; }
  // For MP4 and MOV, whose readers decode every packet but the last whole
  // whatever its time says: each packet is laid where the coded samples before
  // it end. A packet that would then start more than half its coded frame
  // after where its samples play by their times (after a partial frame where
  // two inputs meet) is left out, so the sound stays within half a frame of
  // its pictures at every seam, measured against their timeline, never added
  // up from seam to seam; one within half a frame follows back to back; a
  // farther gap keeps its own time.
  void lay_whole_frames() { whole_frames_ = true; }
  // The packet's start in the clock from `t` of `from`, `samples` long (0: its
  // `duration` of `from` instead), coding `coded` samples (0: unknown); `none`
  // stays `none`.
  std::int64_t restore(std::int64_t t, AVRational from, std::int64_t samples, std::int64_t duration,
                       std::int64_t coded = 0);
  // Whether the last packet restored is to be left out (lay_whole_frames).
  bool left_out() const { return left_out_; }
  // The samples the last packet restored plays from its start: its own, or
  // with lay_whole_frames up to where its samples end by their times; 0 when
  // neither is known.
  std::int64_t played() const { return played_; }
  // Where the first picture is shown, in samples: a first packet that starts
  // within the rounding of a whole number of its own lengths before it (none:
  // the audio starts with the picture; one or two: the encoder's priming,
  // which the source hid) starts exactly there.
  void start_with_pictures(std::int64_t picture_start) { pictures_start_ = picture_start; }
  // The first packet goes to `start` (samples) when it starts within the
  // rounding of it: its own time in the source, which the work file rounded.
  void start_at(std::int64_t start) { next_ = start; }

 private:
  int sample_rate_;
  std::optional<std::int64_t> next_;
  std::optional<std::int64_t> pictures_start_;
  bool whole_frames_ = false;
  bool left_out_ = false;
  std::optional<std::int64_t> laid_end_;  // where the whole frames laid so far end
  std::int64_t played_ = 0;
};

}  // namespace veltrane::media::convert
