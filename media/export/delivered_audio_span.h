#pragma once
// The audio span of an edit export's delivered file, by the one rule the
// writer follows (copy::kept_range_audio_end): every audio stream of it ends
// with its video, within half an audio frame (interleaved PCM, which the
// ranges cut at sample precision: within two milliseconds) and the timestamp
// steps of the two streams, earlier only by as much as the source's audio ends
// before the source's video; where the edit keeps the source's last picture,
// its coded audio ends where the source's audio ends, past or short of the
// video by what one of the source's audio streams is, within the same
// tolerance (interleaved PCM is cut with its pictures there too). Audio
// converted after the cut ends with the video wherever the edit ends: its
// samples stop there (PCM ends there to its clock's rounding), its codec ends
// it on its frame nearest to that, and it is earlier only by as much as the
// frames it was decoded from ended short of the video. Coded
// audio, played sample after sample, never strays from its timestamps by more
// than that either. Audio that drifts from its video over the kept ranges ends
// early or late, or leaves gaps a player closes, where the pictures alone show
// nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::exporting {

// The edit's last kept picture as the source shows it. A delivered file's
// last picture lasts what the source's did (its own timestamps, which a
// variable rate keeps apart from any nominal duration); it ends the delivered
// video.
struct KeptVideoEnd {
  std::int64_t last_picture_us = 0;  // its duration in the source; 0: unknown, its delivered packet's stands
  // The delivered pictures it became (one per field: 2); the last of them
  // ends with it, lasting this share of it.
  std::int64_t delivered_pictures = 1;
  bool source_end = false;           // it is the source's last picture: the audio runs to the source's audio end
  // Converted pictures (a rate change) end within this much of the kept source
  // time's end, which the audio follows.
  std::int64_t converted_slack_us = 0;
  // The audio was decoded and encoded again after the cut: the first this
  // many audio streams of the delivered file (all of them: the largest
  // count). Their samples stop at the video's end, and their codec ends them
  // on its frame nearest to it: they end with the video within half a frame
  // of their own (PCM within its clock's rounding), earlier only by as much as
  // the audio they were decoded from ended short of it.
  std::size_t converted_audio_streams = 0;
};

struct DeliveredAudioSpan {
  bool checked = false;  // false: no audio beside a video in the source or in the delivered file
  bool passed = false;
  std::int64_t source_shortfall_us = 0;  // how much earlier than its video the source's audio ends
  std::int64_t source_overhang_us = 0;   // how much later than its video the source's audio ends, when kept to it
  std::int64_t video_end_us = 0;
  std::int64_t audio_end_us = 0;  // of the delivered audio stream that ends farthest from the video's end
  std::int64_t tolerance_us = 0;  // allowed for that stream
  std::int64_t drift_us = 0;      // its timestamps' largest difference from its samples played back to back
  bool drifted = false;           // that difference is beyond the tolerance
  int audio_stream = -1;          // its index in the delivered file
  std::string error;              // a file that could not be read: why
};

// The delivered file's stream ends and audio runs from a reading of the
// whole file someone makes anyway: `observe` each packet in file order, then
// `finish` with what the last read gave (AVERROR_EOF: read to its end).
class DeliveredStreamEndsReading {
 public:
  DeliveredStreamEndsReading();
  ~DeliveredStreamEndsReading();
  DeliveredStreamEndsReading(const DeliveredStreamEndsReading&) = delete;
  DeliveredStreamEndsReading& operator=(const DeliveredStreamEndsReading&) = delete;

  void observe(const AVFormatContext& input, const AVPacket& packet);
  void finish(const AVFormatContext& input, int status);

 private:
  friend DeliveredAudioSpan audit_delivered_audio_span(const std::filesystem::path&, const std::filesystem::path&,
                                                       const DeliveredStreamEndsReading*, const KeptVideoEnd&);
  struct Tally;
  std::unique_ptr<Tally> tally_;
};

// Where the video of `path` (a working file of the edit, or the delivered one)
// ends by the rule the audit below holds its audio to: its latest picture
// lasting what `kept` says, else its stored end. None when it has no video
// or its end could not be read.
std::optional<std::int64_t> kept_video_end_us(const std::filesystem::path& path, const KeptVideoEnd& kept);

// Reads the last seconds of `source` and the whole of `delivered` (first
// video stream that is not cover art, every audio stream); `read`, when
// finished, stands for the reading of `delivered`; `kept` tells how the
// edit's last kept picture ends. Passed, unchecked, when either has no audio
// beside its video.
DeliveredAudioSpan audit_delivered_audio_span(const std::filesystem::path& source,
                                              const std::filesystem::path& delivered,
                                              const DeliveredStreamEndsReading* read = nullptr,
                                              const KeptVideoEnd& kept = {});

}  // namespace veltrane::media::exporting
