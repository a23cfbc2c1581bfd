/*
 * Turns the output profile of a batch job into settings for the edit export. Codec, channel and
 * mode words are first reduced to lower-case letters and digits and then matched against fixed
 * lists; an unlisted codec word falls back to keeping the source's stream. The chosen codecs
 * decide whether the size, rate and channel values are taken at all. The video codec also weighs
 * in the export mode, so it has to be settled before the mode.
 */
#include "worker/videoredo_batch_settings.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>

#include "core/strict_numbers.h"

namespace veltrane::worker {
namespace {

// Expects a word already normalized: "H.264" arrives as "h264". An unlisted word gives source,
// which the caller takes as no codec named.
media::transcode::VideoOutputCodec video_codec_for(std::string_view word) {
  using media::transcode::VideoOutputCodec;
  if (word == "mpeg2" || word == "mpeg2video") return VideoOutputCodec::mpeg2;
  if (word == "h264" || word == "avc") return VideoOutputCodec::h264;
  if (word == "hevc" || word == "h265") return VideoOutputCodec::hevc;
  if (word == "av1") return VideoOutputCodec::av1;
  if (word == "vp9") return VideoOutputCodec::vp9;
  if (word == "ffv1") return VideoOutputCodec::ffv1;
  if (word == "prores" || word == "proresks") return VideoOutputCodec::prores;
  return VideoOutputCodec::source;
}

// The same lookup for audio, with copy as the answer for an unlisted word.
media::transcode::AudioOutputCodec audio_codec_for(std::string_view word) {
  using media::transcode::AudioOutputCodec;
  if (word == "aac") return AudioOutputCodec::aac;
  if (word == "ac3" || word == "dolbydigital") return AudioOutputCodec::ac3;
  if (word == "mp2" || word == "mpegaudio") return AudioOutputCodec::mp2;
  if (word == "opus") return AudioOutputCodec::opus;
  if (word == "pcm" || word == "lpcm") return AudioOutputCodec::pcm_s16le;
  return AudioOutputCodec::copy;
}

std::int32_t channels_for(std::string_view word) {
  if (word == "mono") return 1;
  if (word == "stereo") return 2;
  if (word == "51" || word == "surround") return 6;
  return 0;
}

// kbit/s to bit/s in 64 bits: a product past the 32-bit range is passed as
// the largest 32-bit value, which the audio encoder then refuses as too high.
std::int32_t audio_bitrate_for(std::int32_t kbps) {
  // Zero or a negative rate gives 192 kbit/s. Otherwise 256 gives 256000, while 3000000 would give
  // 3000000000 and is capped at 2147483647.
  if (kbps <= 0) return 192000;
  const std::int64_t bits = static_cast<std::int64_t>(kbps) * 1000;
  return bits > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                         : static_cast<std::int32_t>(bits);
}

// A sample rate word as a whole number, 0 (the source's rate) for any other word.
std::int32_t sample_rate_for(const std::string& word) {
  // Compared as written, because this word comes straight from the profile without being
  // normalized.
  if (word == "No Change") return 0;
  try {
    return core::checked_int(word);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string normalized_profile_word(std::string word) {
  std::string normalized;
  for (const char c : word) {
    // tolower is defined only for unsigned char values and EOF, so a negative char has to be cast
    // first.
    const unsigned char lower = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    // The explicit ranges keep ASCII letters and digits only, so spaces, dots and the bytes of
    // accented letters drop out.
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) normalized += static_cast<char>(lower);
  }
  return normalized;
}

VideoReDoBatchSettings videoredo_batch_settings(const project::VideoReDoBatchProject& batch) {
  VideoReDoBatchSettings settings;
  media::transcode::VideoTransformOptions& video = settings.video;
  video.codec = video_codec_for(normalized_profile_word(batch.video_encoder));
  if (video.codec != media::transcode::VideoOutputCodec::source) {
    video.width = batch.video_width;
    video.height = batch.video_height;
    video.bitrate_kbps = batch.video_encode_bitrate;
    video.max_bitrate_kbps = batch.video_max_bitrate;
    video.deinterlace = batch.deinterlace_method;
    video.frame_rate = batch.frame_rate;
  }

  media::transcode::AudioTransformOptions& audio = settings.audio;
  audio.stream_index = -1;
  audio.all_tracks = true;
  audio.codec = audio_codec_for(normalized_profile_word(batch.audio_encoder));
  if (audio.codec != media::transcode::AudioOutputCodec::copy) {
    audio.bitrate = audio_bitrate_for(batch.audio_bitrate);
    audio.sample_rate = sample_rate_for(batch.audio_sample_rate);
    audio.channels = channels_for(normalized_profile_word(batch.audio_channel_mode));
  }

  const std::string output_mode = normalized_profile_word(batch.output_mode);
  // A named video codec wins over the mode word: "copy" together with "H.264" still gives a full
  // transcode, since re-encoded frames cannot be copied from the source. An audio codec alone does
  // not change the mode. A mode word in neither list keeps the default, smart_render.
  if (output_mode == "recode" || output_mode == "forcerecode" ||
      video.codec != media::transcode::VideoOutputCodec::source) {
    settings.mode = media::exporting::EditExportMode::full_transcode;
  } else if (output_mode == "copy" || output_mode == "same") {
    settings.mode = media::exporting::EditExportMode::keyframe_copy;
  }
  return settings;
}

}  // namespace veltrane::worker
