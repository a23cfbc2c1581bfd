/*
 * Counts the samples a packet codes and plays, and lays a stream's packets end to end to measure
 * how far their timestamps drift from the samples. `recorded_played_samples` finds a shortened
 * frame's length, `mark_partial_audio_frame` stores the difference as skip-samples side data, and
 * `audio_packet_played_samples` subtracts it again, so the microsecond helpers see the shortened
 * length. `AudioRun` keeps a start time and a running sample count, and `follow` must be given
 * packets in order because each one is judged against the end of those before it.
 */
#include "media/foundation/payload/audio_run.h"

#include <algorithm>
#include <cstdlib>

#include "media/foundation/payload/pcm_samples.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::payload {

namespace {

// Matroska's millisecond timestamps of two packets, each rounded.
constexpr std::int64_t kPcmRoundingUs = 2000;

// An Opus packet's samples at 48 kHz from its table-of-contents byte: the
// configuration gives each frame's length, the code how many frames follow.
// FFmpeg's frame-duration guess does not read Opus, and an MP4's last Opus
// sample may carry no duration of its own. 0 for a packet too short to tell.
std::int64_t opus_packet_samples(const AVPacket& packet) {
  if (packet.data == nullptr || packet.size < 1) return 0;
  const int config = packet.data[0] >> 3;
  // In 48 kHz samples: SILK 10, 20, 40, 60 ms; hybrid 10, 20 ms; CELT 2.5, 5, 10, 20 ms.
  static constexpr std::int64_t kSilk[] = {480, 960, 1920, 2880};
  static constexpr std::int64_t kHybrid[] = {480, 960};
  static constexpr std::int64_t kCelt[] = {120, 240, 480, 960};
  // Configurations 0-11 are SILK, 12-15 hybrid and 16-31 CELT. A first byte of 0xFC is
  // configuration 31, so 31 % 4 = 3 picks 960 samples, and its low bits 00 mean a single frame.
  const std::int64_t frame = config < 12 ? kSilk[config % 4] : config < 16 ? kHybrid[config % 2] : kCelt[config % 4];
  switch (packet.data[0] & 3) {
    case 0:
      return frame;
    case 1:
    case 2:
      return 2 * frame;
    default:
      // Code 3 keeps its frame count in the low six bits of the second byte: 3 frames of 960
      // samples give 2880.
      return packet.size < 2 ? 0 : frame * (packet.data[1] & 0x3F);
  }
}

}  // namespace

std::int64_t audio_packet_samples(const AVPacket& packet, const AVCodecParameters& parameters) {
  if (const std::int64_t pcm = pcm_packet_samples(&packet, &parameters); pcm > 0) return pcm;
  // A PCM format whose packet gave no count stops here with 0 rather than falling through to the
  // codec's frame estimate.
  if (pcm_sample_frame_bytes(&parameters) > 0) return 0;
  // The table counts in 48 kHz samples, so it is used just where the stream's rate has the same
  // unit.
  if (parameters.codec_id == AV_CODEC_ID_OPUS && parameters.sample_rate == 48000) {
    if (const std::int64_t opus = opus_packet_samples(packet); opus > 0) return opus;
  }
  const int coded = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(&parameters), packet.size);
  if (coded > 0) return coded;
  return parameters.frame_size > 0 ? parameters.frame_size : 0;
}

std::int64_t recorded_played_samples(const AVPacket& packet, const AVCodecParameters& parameters,
                                     AVRational time_base) {
  if (parameters.codec_type != AVMEDIA_TYPE_AUDIO || parameters.codec_id != AV_CODEC_ID_AAC ||
      parameters.sample_rate <= 0 || packet.duration <= 0 || time_base.num <= 0 || time_base.den <= 0) {
    return 0;
  }
  // Only a clock that counts samples tells a partial frame: a millisecond's
  // rounded duration says nothing of it.
  if (std::int64_t{time_base.num} * parameters.sample_rate > time_base.den) return 0;
  // The clock's tick is at most one sample long here. At 48000 Hz a 1/1000 clock was turned away
  // (48000 > 1000), while 1/90000 passes and a duration of 960 becomes 512 samples.
  return av_rescale_q(packet.duration, time_base, AVRational{1, parameters.sample_rate});
}

bool mark_partial_audio_frame(AVPacket& packet, const AVCodecParameters& parameters, std::int64_t played) {
  constexpr std::size_t kSkipSamplesSize = 10;  // start, end (32 bits each), two reasons
  if (played <= 0 || av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, nullptr) != nullptr) return true;
  const std::int64_t coded = audio_packet_samples(packet, parameters);
  if (coded <= 0 || played >= coded) return true;
  std::uint8_t* skip = av_packet_new_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, kSkipSamplesSize);
  if (skip == nullptr) return false;
  // Nothing is skipped at the start; the end discard is little-endian at byte 4. A 1024-sample
  // frame that plays 300 stores 724.
  AV_WL32(skip, 0);
  AV_WL32(skip + 4, static_cast<std::uint32_t>(coded - played));
  skip[8] = 0;
  skip[9] = 0;
  return true;
}

std::int64_t audio_packet_played_samples(const AVPacket& packet, const AVCodecParameters& parameters) {
  const std::int64_t coded = audio_packet_samples(packet, parameters);
  std::size_t size = 0;
  const std::uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (coded <= 0 || skip == nullptr || size < 8) return coded;
  const std::int64_t discarded = AV_RL32(skip + 4);
  // A discard as large as the packet or larger is ignored and the full coded count returned, so a
  // packet with known samples does not drop to zero. The start skip in the first four bytes is not
  // subtracted.
  return discarded < coded ? coded - discarded : coded;
}

std::int64_t audio_samples_us(std::int64_t samples, int sample_rate) {
  if (sample_rate <= 0) return 0;
  return av_rescale(samples, 1000000, sample_rate);
}

std::int64_t audio_packet_us(const AVPacket& packet, const AVCodecParameters& parameters, std::int64_t duration_us) {
  const std::int64_t samples = audio_packet_played_samples(packet, parameters);
  if (samples > 0 && parameters.sample_rate > 0) return audio_samples_us(samples, parameters.sample_rate);
  return duration_us > 0 ? duration_us : 0;
}

std::int64_t audio_half_frame_us(const AVPacket& packet, const AVCodecParameters& parameters,
                                 std::int64_t duration_us) {
  if (pcm_sample_frame_bytes(&parameters) > 0) return kPcmRoundingUs;
  // 1024 samples at 48000 Hz last 21333 us and allow 10666. The floor of 1 covers packets whose
  // length is unknown or tiny.
  return std::max<std::int64_t>(audio_packet_us(packet, parameters, duration_us) / 2, 1);
}

std::optional<std::int64_t> AudioRun::end_us() const {
  if (!start_us_) return std::nullopt;
  // Converting the total instead of adding rounded packets keeps rounding from piling up: three
  // packets of 1024 at 48000 Hz end at 64000 us, not 3 x 21333 = 63999.
  return *start_us_ + audio_samples_us(samples_, sample_rate_) + extra_us_;
}

std::int64_t AudioRun::follow(std::int64_t at_us, std::int64_t samples, std::int64_t duration_us,
                              std::int64_t half_us) {
  std::int64_t drift = 0;
  if (const std::optional<std::int64_t> end = end_us()) {
    drift = at_us - *end;
    // A distance of exactly `half_us` still belongs to the run. A break clears the drift first, so
    // the jump does not count towards `worst_drift_us_`.
    if (std::llabs(drift) > half_us) {
      ++breaks_;
      drift = 0;
      start_us_.reset();
    }
  }
  if (!start_us_) {
    // The start is set just for a new run. Packets within tolerance do not move it, so small
    // timestamp errors in one direction add up in the drift until they cause a break.
    start_us_ = at_us;
    samples_ = 0;
    extra_us_ = 0;
  }
  if (std::llabs(drift) > std::llabs(worst_drift_us_)) worst_drift_us_ = drift;
  if (samples > 0 && sample_rate_ > 0) {
    samples_ += samples;
  } else {
    extra_us_ += duration_us > 0 ? duration_us : 0;
  }
  return drift;
}

}  // namespace veltrane::media::payload
