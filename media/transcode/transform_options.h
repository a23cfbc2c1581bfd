#pragma once
// The option values of a transcode: which codec and encoder backend the video
// goes to and how it is reshaped, how the primary audio is re-encoded, and the
// questions whether a set of options asks for any work at all. The worker
// fills them from its command line; the edit export reads them per range.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::media::transcode {

enum class VideoOutputCodec : std::int32_t {
  source = 0,  // keep the source stream's codec
  mpeg2 = 1,
  h264 = 2,
  hevc = 3,
  av1 = 4,
  vp9 = 5,
  ffv1 = 6,
  prores = 7,
};

enum class VideoHardwareEncoder : std::int32_t {
  automatic = 0,  // the hardware backends first, then software
  software = 1,
  qsv = 2,
  nvenc = 3,
  amf = 4,
  vulkan = 5,
};

enum class AudioOutputCodec : std::int32_t {
  copy = 0,    // the coded packets pass unchanged
  source = 1,  // re-encoded with the source stream's codec
  aac = 2,
  ac3 = 3,
  mp2 = 4,
  opus = 5,
  pcm_s16le = 6,
};

// Words are matched byte for byte (no case folding, no trimming); any other
// word, the empty one included, gives value 0. They never fail: a caller that
// must refuse other words checks them first.
VideoOutputCodec video_output_codec_from_name(std::string_view word);
VideoHardwareEncoder video_hardware_encoder_from_name(std::string_view word);
AudioOutputCodec audio_output_codec_from_name(std::string_view word);

// "auto", "software", "qsv", "nvenc", "amf", "vulkan"; "unknown" for any other value.
const char* hardware_backend_name(VideoHardwareEncoder backend);

// "copy", "source", "aac", "ac3", "mp2", "opus", "pcm_s16le"; "copy" for any
// other value.
const char* audio_output_codec_name(AudioOutputCodec codec);

// The texts the transcode understands, each also empty or its word for no
// change: a frame rate ("No Change"; "23.976", "29.97", "59.94", a fraction
// "N/D" or a positive number, whatever follows the number unread), a display
// aspect "W:H" of two positive numbers ("No Change"), a deinterlace word
// ("None", "Auto", "Bob", "Motion Adaptive"). Any other text would filter
// nothing it names, so the front ends refuse it before any work starts.
bool video_frame_rate_text_valid(std::string_view text);
bool video_aspect_text_valid(std::string_view text);
bool video_deinterlace_text_valid(std::string_view text);

// The audio encoders' limits: a bit rate of 0 (the encoder's choice) or
// within these bits a second, a gain within these decibels.
inline constexpr std::int32_t audio_bitrate_least = 16000;
inline constexpr std::int32_t audio_bitrate_most = 1536000;
inline constexpr double audio_gain_least_db = -60.0;
inline constexpr double audio_gain_most_db = 24.0;

// (phase text, current count, total count); the edit export's transcode
// progress has this very type.
using VideoTransformProgress = std::function<void(const char* text, std::uint64_t current, std::uint64_t total)>;

struct VideoTransformOptions {
  VideoOutputCodec codec = VideoOutputCodec::source;
  VideoHardwareEncoder hardware_encoder = VideoHardwareEncoder::automatic;
  std::int32_t width = 0;      // 0 keeps the source width
  std::int32_t height = 0;     // 0 keeps the source height
  std::int32_t bit_depth = 0;  // 0 keeps the source depth
  std::int32_t bitrate_kbps = 0;      // 0 or less: chosen by the rate rule
  std::int32_t max_bitrate_kbps = 0;  // 0 or less: no cap
  std::string aspect = "No Change";     // display aspect "W:H"
  std::string deinterlace = "None";     // "Auto", "Bob", "Motion Adaptive" or "None"
  std::string frame_rate = "No Change";  // "23.976", "29.97", "59.94", "N/D" or a positive number
  // The requested codec, size, depth and bit rates are upper limits against the source.
  bool smart_profile = false;
  double fade_in_seconds = 0.0;
  double fade_out_seconds = 0.0;
  bool fade_audio = true;  // the edit export fades the audio with the video
  // Where the range sits on the output timeline; a duration of 0 makes the
  // range its own timeline.
  double timeline_offset_seconds = 0.0;
  double timeline_duration_seconds = 0.0;
  VideoTransformProgress progress;  // called only when set
};

// An aggregate: the worker's starting values are its member initialisers.
struct AudioTransformOptions {
  AudioOutputCodec codec = AudioOutputCodec::copy;
  double gain_db = 0.0;
  std::int32_t bitrate = 0;      // bit/s, 0 automatic
  std::int32_t sample_rate = 0;  // Hz, 0 as the source
  std::int32_t channels = 0;     // 0 as the source
  double fade_in_seconds = 0.0;
  double fade_out_seconds = 0.0;
  std::int32_t stream_index = -1;  // -1: the first audio stream
  bool all_tracks = false;         // the edit export transforms every audio stream
  // The encoded stream ends on the boundary of the output codec's frames
  // nearest to the last sample taken (the edit export's cut audio), rather
  // than completing its last frame past it.
  bool end_on_nearest_frame = false;
  // Where the input's video ends, in microseconds on the input's clock: the
  // decoded samples stop there (a fade-out ends there too), so that audio that
  // outlasted its pictures ends with them. None: they run to their own end.
  std::optional<std::int64_t> video_end_us;
};

// A different codec, size, depth, bit rate, aspect, deinterlacing or frame
// rate; the backend, smart profile, fades and timeline do not count.
bool video_full_transcode_requested(const VideoTransformOptions& options);
// A full transcode, or a fade (drawing it needs re-encoded pictures).
bool video_transform_requested(const VideoTransformOptions& options);
// Another codec, a gain beyond 0.000001 dB, a sample rate, channel count or
// fade; a bit rate alone does not count.
bool audio_transform_requested(const AudioTransformOptions& options);

}  // namespace veltrane::media::transcode
