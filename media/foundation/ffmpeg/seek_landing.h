#pragma once
// Landing on a target timestamp after a seek. A backward seek may leave the
// demuxer inside a group of pictures (an MPEG-TS timestamp search does not look
// for key pictures; MP4 edit lists and open GOPs do the same now and then), and
// the decoder then delivers nothing until the next random-access picture, or
// damaged pictures, some of them at the very target. So after a seek no frame
// counts before the first key picture the decoder delivers; when that key
// picture lies past the target, or the input ends before one comes, the search
// seeks again 2 s, then 10 s before the target, and at last decodes from the
// start, where every frame counts.

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVFormatContext;

namespace veltrane::media::ffmpeg {

class SeekLanding {
 public:
  enum class Rung { at_target, two_seconds_before, ten_seconds_before, from_start };
  enum class Verdict {
    pass,     // the frame goes to the caller's own target test
    skip,     // delivered before the first key picture of the pass
    retry,    // the first key picture lies past the target: position again
  };

  explicit SeekLanding(std::int64_t target) : target_(target) {}

  std::int64_t target() const { return target_; }
  Rung rung() const { return rung_; }

  // The judgement of one delivered frame of the current pass; `timestamp` is
  // the caller's timestamp of the frame (none when unknown).
  Verdict admit(bool key_frame, std::optional<std::int64_t> timestamp);

  // The pass ended (input exhausted, decoder drained) without the caller's
  // frame: true when it ended before any key picture and a further rung is
  // left, which then becomes the current one.
  bool retry_after_end();

  // Moves to the next rung after a retry verdict; false when none is left.
  bool advance();

  // Where the current rung seeks, in `time_base` (saturating); none for the
  // start of the input.
  std::optional<std::int64_t> seek_point(AVRational time_base) const;

 private:
  std::int64_t target_;
  Rung rung_ = Rung::at_target;
  bool key_seen_ = false;
};

// Positions `input` for the landing's current rung and flushes the decoder: a
// backward seek of the stream to the rung's seek point, or a seek to the
// start of the input. Returns the seek's result (not examined by the callers:
// a failed seek leaves the demuxer where it stands, and the gate still judges
// what is decoded from there).
int position_for_landing(AVFormatContext* input, int stream, AVCodecContext* decoder, const SeekLanding& landing);

}  // namespace veltrane::media::ffmpeg
