/*
 * Maps option words to codec and encoder values and back, and decides whether a set of options
 * asks for any work. The three name parsers fall through to value 0 for a word they do not know.
 * The request checks treat zero and negative numbers as nothing asked, and the video check for
 * fades builds on the one for a full transcode.
 */
#include "media/transcode/transform_options.h"

#include <cmath>

namespace veltrane::media::transcode {

namespace {

// An option text that asks for nothing: empty, or the word meaning unchanged.
bool unchanged_text(const std::string& text, std::string_view unchanged) {
  // The comparison is exact: "none" in lower case is not "None" and so counts as a request.
  return text.empty() || text == unchanged;
}

}  // namespace

VideoOutputCodec video_output_codec_from_name(std::string_view word) {
  // The MPEG-1 name also lands on mpeg2, so asking for "mpeg1video" selects MPEG-2 output.
  if (word == "mpeg2" || word == "mpeg2video" || word == "mpeg1video") return VideoOutputCodec::mpeg2;
  if (word == "h264") return VideoOutputCodec::h264;
  if (word == "hevc") return VideoOutputCodec::hevc;
  if (word == "av1") return VideoOutputCodec::av1;
  if (word == "vp9") return VideoOutputCodec::vp9;
  if (word == "ffv1") return VideoOutputCodec::ffv1;
  if (word == "prores" || word == "prores_ks") return VideoOutputCodec::prores;
  return VideoOutputCodec::source;
}

VideoHardwareEncoder video_hardware_encoder_from_name(std::string_view word) {
  if (word == "software") return VideoHardwareEncoder::software;
  if (word == "qsv") return VideoHardwareEncoder::qsv;
  if (word == "nvenc") return VideoHardwareEncoder::nvenc;
  if (word == "amf") return VideoHardwareEncoder::amf;
  if (word == "vulkan") return VideoHardwareEncoder::vulkan;
  return VideoHardwareEncoder::automatic;
}

AudioOutputCodec audio_output_codec_from_name(std::string_view word) {
  if (word == "source") return AudioOutputCodec::source;
  if (word == "aac") return AudioOutputCodec::aac;
  if (word == "ac3") return AudioOutputCodec::ac3;
  if (word == "mp2") return AudioOutputCodec::mp2;
  if (word == "opus") return AudioOutputCodec::opus;
  // The three PCM words share one value, which audio_output_codec_name gives back as "pcm_s16le"
  // whichever was typed.
  if (word == "pcm_s16le" || word == "pcm" || word == "lpcm") return AudioOutputCodec::pcm_s16le;
  return AudioOutputCodec::copy;
}

const char* audio_output_codec_name(AudioOutputCodec codec) {
  switch (codec) {
    case AudioOutputCodec::source: return "source";
    case AudioOutputCodec::aac: return "aac";
    case AudioOutputCodec::ac3: return "ac3";
    case AudioOutputCodec::mp2: return "mp2";
    case AudioOutputCodec::opus: return "opus";
    case AudioOutputCodec::pcm_s16le: return "pcm_s16le";
    // Leaves the switch for the return below, which also serves values outside the enum.
    case AudioOutputCodec::copy: break;
  }
  return "copy";
}

bool video_full_transcode_requested(const VideoTransformOptions& options) {
  return options.codec != VideoOutputCodec::source || options.width > 0 || options.height > 0 ||
         options.bit_depth > 0 || options.bitrate_kbps > 0 || options.max_bitrate_kbps > 0 ||
         !unchanged_text(options.aspect, "No Change") || !unchanged_text(options.deinterlace, "None") ||
         !unchanged_text(options.frame_rate, "No Change");
}

bool video_transform_requested(const VideoTransformOptions& options) {
  // Fades are tested apart from the full transcode, so a caller can tell a request for fades alone
  // by comparing the two answers.
  return video_full_transcode_requested(options) || options.fade_in_seconds > 0.0 || options.fade_out_seconds > 0.0;
}

bool audio_transform_requested(const AudioTransformOptions& options) {
  // The absolute value makes a cut count like a boost: -3 dB asks for work, while rounding noise
  // around 0 does not.
  return options.codec != AudioOutputCodec::copy || std::fabs(options.gain_db) > 0.000001 ||
         options.sample_rate > 0 || options.channels > 0 || options.fade_in_seconds > 0.0 ||
         options.fade_out_seconds > 0.0;
}

}  // namespace veltrane::media::transcode
