#pragma once
// Audio as a player hears it: packets played sample after sample, whatever
// their timestamps say. The difference between where a packet's timestamp
// puts it and where the samples before it end is the audio's drift against
// the pictures; a join or a cut must keep it within half an audio frame.

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVPacket;

namespace veltrane::media::payload {

// Sample frames in one packet: interleaved PCM by its size, coded audio by its
// codec's frame (AAC 1024, AC-3 1536, Opus by its table of contents, ...); 0
// when neither tells.
std::int64_t audio_packet_samples(const AVPacket& packet, const AVCodecParameters& parameters);

// The samples an AAC packet plays by its duration on a clock that counts
// samples: an MP4 or MOV sample table keeps a stream's last, partial frame
// shorter than it codes, where a coarser clock (Matroska's milliseconds)
// tells nothing of it. 0 where its clock, its codec or a missing duration
// tells nothing (other containers' audio clocks, an AVI's MPEG audio, count
// their own units). `time_base` is the packet's duration's clock.
std::int64_t recorded_played_samples(const AVPacket& packet, const AVCodecParameters& parameters,
                                     AVRational time_base);

// A packet that plays `played` samples, fewer than it codes (its source's
// recorded_played_samples): the rest goes into its skip-samples side data as
// padding to discard at its end, which Matroska keeps (DiscardPadding).
// Nothing for `played` not above 0 or not below its coded samples, or a
// packet that carries skip samples already. False only when the side data
// cannot be added.
bool mark_partial_audio_frame(AVPacket& packet, const AVCodecParameters& parameters, std::int64_t played);

// The samples the packet plays: its samples less the padding its
// skip-samples side data discards at its end.
std::int64_t audio_packet_played_samples(const AVPacket& packet, const AVCodecParameters& parameters);

// Microseconds of `samples` at `sample_rate` (0 for a rate not above 0).
std::int64_t audio_samples_us(std::int64_t samples, int sample_rate);

// Microseconds the packet plays: its samples less the padding its
// skip-samples side data discards at its end (a partial last frame's own
// length), else `duration_us`.
std::int64_t audio_packet_us(const AVPacket& packet, const AVCodecParameters& parameters, std::int64_t duration_us);

// How far the packet may sit from where the samples before it end: half of
// what it plays (audio_packet_us). Interleaved PCM, cut at its samples into packets of any size, is
// allowed the rounding of Matroska's millisecond timestamps on both sides
// (2 ms) instead. At least 1.
std::int64_t audio_half_frame_us(const AVPacket& packet, const AVCodecParameters& parameters,
                                 std::int64_t duration_us);

// One audio stream's packets followed in order (times in microseconds). A
// run is a stretch of packets laid back to back; a packet more than `half_us`
// away from where the run ends starts a new run (a break).
class AudioRun {
 public:
  explicit AudioRun(int sample_rate) : sample_rate_(sample_rate) {}

  // Where the samples so far end; empty before the first packet.
  std::optional<std::int64_t> end_us() const;
  // Follows a packet at `at_us` with `samples` sample frames (`duration_us`
  // where the samples are unknown). Returns the packet's drift from the run's
  // end (0 for the first packet and for a break, which starts a new run).
  std::int64_t follow(std::int64_t at_us, std::int64_t samples, std::int64_t duration_us, std::int64_t half_us);

  std::uint64_t breaks() const { return breaks_; }
  // The drift of the largest size seen, with its sign.
  std::int64_t worst_drift_us() const { return worst_drift_us_; }

 private:
  int sample_rate_ = 0;
  std::optional<std::int64_t> start_us_;
  std::int64_t samples_ = 0;      // since the run's start
  std::int64_t extra_us_ = 0;     // packets without known samples, by their durations
  std::uint64_t breaks_ = 0;
  std::int64_t worst_drift_us_ = 0;
};

}  // namespace veltrane::media::payload
