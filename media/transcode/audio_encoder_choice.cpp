/*
 * Settles the audio encoder's settings one by one from the request, the decoder's properties and
 * the encoder's lists. Sample rate and bit rate follow the same ladder: a positive request, then
 * the source side's value, then a constant. No state is kept between calls, so each choice can be
 * made or changed on its own.
 */
#include "media/transcode/audio_encoder_choice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace veltrane::media::transcode {

// Each refusal is a string literal, so the pointer stays valid and must not be freed.
std::optional<const char*> audio_request_refusal(const AudioTransformOptions& options) {
  // Checked first, so a copy request gets this text even when its bit rate or gain is out of range
  // too.
  if (options.codec == AudioOutputCodec::copy) {
    return "audio gain or format changes require an encoding codec: the audio is copied as it is; name one with "
           "--audio-codec (source, aac, ac3, mp2, opus or pcm_s16le)";
  }
  // Zero means that no rate was asked for; choose_audio_bit_rate then picks one.
  const bool bitrate_ok =
      options.bitrate == 0 || (options.bitrate >= audio_bitrate_least && options.bitrate <= audio_bitrate_most);
  const bool gain_ok = std::isfinite(options.gain_db) && options.gain_db >= audio_gain_least_db &&
                       options.gain_db <= audio_gain_most_db;
  if (!bitrate_ok || !gain_ok) return "audio profile values are outside supported limits";
  if (options.codec == AudioOutputCodec::mp2 && options.channels != 0 && options.channels != 1 &&
      options.channels != 2) {
    return "MPEG audio (MP2) supports mono or stereo. Set audio channels to 1 or 2, or choose Match source for "
           "automatic downmix.";
  }
  return std::nullopt;
}

const AVCodec* find_audio_encoder(AudioOutputCodec codec, AVCodecID source_codec) {
  AVCodecID id = AV_CODEC_ID_NONE;
  switch (codec) {
    case AudioOutputCodec::source: id = source_codec; break;
    case AudioOutputCodec::aac: id = AV_CODEC_ID_AAC; break;
    case AudioOutputCodec::ac3: id = AV_CODEC_ID_AC3; break;
    case AudioOutputCodec::mp2: id = AV_CODEC_ID_MP2; break;
    case AudioOutputCodec::opus: id = AV_CODEC_ID_OPUS; break;
    case AudioOutputCodec::pcm_s16le: id = AV_CODEC_ID_PCM_S16LE; break;
    case AudioOutputCodec::copy: return nullptr;
  }
  if (id == AV_CODEC_ID_NONE) return nullptr;
  // Without libopus in the build, the lookup falls through to FFmpeg's default encoder for the id.
  if (id == AV_CODEC_ID_OPUS)
    if (const AVCodec* libopus = avcodec_find_encoder_by_name("libopus")) return libopus;
  return avcodec_find_encoder(id);
}

int fallback_decoder_channels(int parameter_channels) { return parameter_channels > 0 ? parameter_channels : 2; }

AudioLayoutChoice choose_audio_layout(int requested_channels, const AVChannelLayout& decoder, bool mp2) {
  if (requested_channels > 0) return {false, std::clamp(requested_channels, 1, 8)};
  const int decoder_channels = decoder.nb_channels;
  // A 6-channel decoder with MP2 and no request gives target 2; that differs from 6, so keep is
  // false and the result is {false, 2}.
  const int target = mp2 && decoder_channels > 2 ? 2 : decoder_channels;
  const bool keep = requested_channels == 0 && target == decoder_channels && decoder_channels <= 8 &&
                    decoder.order != AV_CHANNEL_ORDER_UNSPEC && av_channel_layout_check(&decoder) != 0;
  if (keep) return {true, decoder_channels};
  // The clamp also covers odd decoder counts: 0 becomes 1 and 12 becomes 8.
  return {false, std::clamp(target, 1, 8)};
}

int choose_audio_sample_rate(int requested, int decoder_rate, std::span<const int> listed) {
  const int wish = requested > 0 ? requested : decoder_rate > 0 ? decoder_rate : 48000;
  if (listed.empty()) return wish;
  int best = listed.front();
  // 64-bit differences: a wish near the 32-bit limit minus a small rate still fits.
  std::int64_t best_distance = std::llabs(static_cast<std::int64_t>(best) - wish);
  for (const int rate : listed) {
    const std::int64_t distance = std::llabs(static_cast<std::int64_t>(rate) - wish);
    // The strict comparison keeps the earlier rate on a tie: a wish of 46050 is 1950 away from
    // both 44100 and 48000, and whichever is listed first stays.
    if (distance < best_distance) {
      best = rate;
      best_distance = distance;
    }
  }
  return best;
}

AVSampleFormat choose_audio_sample_format(std::span<const AVSampleFormat> listed) {
  if (listed.empty()) return AV_SAMPLE_FMT_FLTP;
  for (const AVSampleFormat preferred : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16})
    if (std::find(listed.begin(), listed.end(), preferred) != listed.end()) return preferred;
  return listed.front();
}

AudioBitRateChoice choose_audio_bit_rate(std::int32_t requested, AudioOutputCodec codec,
                                         std::int64_t source_bit_rate) {
  if (requested > 0) return {requested, "explicit"};
  // The source's rate counts only when its codec is kept: a 1536000 bit/s PCM source encoded to
  // AAC without a request gets 192000.
  if (codec == AudioOutputCodec::source && source_bit_rate > 0) return {source_bit_rate, "source"};
  return {192000, "default"};
}

// The test is on the codec id, so libopus gets the same answer as the native encoder.
bool audio_encoder_needs_experimental(AVCodecID encoder_codec) { return encoder_codec == AV_CODEC_ID_OPUS; }

}  // namespace veltrane::media::transcode
