#include "worker/export_options.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/strict_numbers.h"
#include "worker/option_lists.h"

namespace veltrane::worker {

namespace {

template <std::size_t N>
bool in_set(std::string_view word, const std::string_view (&words)[N]) {
  for (const std::string_view accepted : words)
    if (word == accepted) return true;
  return false;
}

constexpr std::string_view codec_words[] = {"source", "mpeg2", "h264", "hevc", "av1", "vp9", "ffv1", "prores"};
constexpr std::string_view hardware_words[] = {"auto", "software", "qsv", "nvenc", "amf", "vulkan"};

}  // namespace

double parse_fade_seconds(std::string_view value) {
  const std::string text(value);
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(seconds) || seconds < 0.0 || seconds > 60.0)
    throw std::invalid_argument("fade seconds expected");
  return seconds;
}

bool read_video_option(std::string_view name, std::string_view value, media::VideoTransformOptions& options) {
  using Options = media::VideoTransformOptions;
  const std::pair<std::string_view, std::int32_t Options::*> integers[] = {
      {"--video-width", &Options::width},
      {"--video-height", &Options::height},
      {"--video-bit-depth", &Options::bit_depth},
      {"--video-bitrate-kbps", &Options::bitrate_kbps},
      {"--video-max-bitrate-kbps", &Options::max_bitrate_kbps},
  };
  for (const auto& [word, field] : integers) {
    if (name != word) continue;
    options.*field = core::checked_int(value);
    return true;
  }
  const std::pair<std::string_view, std::string Options::*> texts[] = {
      {"--video-aspect", &Options::aspect},
      {"--video-deinterlace", &Options::deinterlace},
      {"--video-frame-rate", &Options::frame_rate},
  };
  for (const auto& [word, field] : texts) {
    if (name != word) continue;
    options.*field = std::string(value);
    return true;
  }
  const std::pair<std::string_view, double Options::*> fades[] = {
      {"--video-fade-in", &Options::fade_in_seconds},
      {"--video-fade-out", &Options::fade_out_seconds},
  };
  for (const auto& [word, field] : fades) {
    if (name != word) continue;
    options.*field = parse_fade_seconds(value);
    return true;
  }
  const std::pair<std::string_view, bool Options::*> switches[] = {
      {"--fade-audio", &Options::fade_audio},
      {"--video-smart-profile", &Options::smart_profile},
  };
  for (const auto& [word, field] : switches) {
    if (name != word) continue;
    options.*field = parse_switch(value);
    return true;
  }
  if (name == "--video-codec") {
    if (!in_set(value, codec_words)) throw std::invalid_argument("video codec word expected");
    options.codec = media::video_output_codec_from_name(value);
    return true;
  }
  if (name == "--video-hardware") {
    if (!in_set(value, hardware_words)) throw std::invalid_argument("video hardware word expected");
    options.hardware_encoder = media::video_hardware_encoder_from_name(value);
    return true;
  }
  return false;
}

bool video_options_valid(const media::VideoTransformOptions& options) {
  if (options.width < 0 || options.height < 0) return false;
  if (options.bit_depth != 0 && options.bit_depth != 8 && options.bit_depth != 10) return false;
  return options.bitrate_kbps >= 0 && options.max_bitrate_kbps >= 0;
}

}  // namespace veltrane::worker
