#include "worker/export_options.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "core/strict_numbers.h"
#include "media/range/range_export.h"
#include "worker/option_lists.h"

namespace veltrane::worker {

namespace {

using Column = ExportOptionColumn;


void require_word(std::string_view word, std::initializer_list<std::string_view> words) {
  for (const std::string_view accepted : words) {
    if (word == accepted) return;
  }
  throw std::invalid_argument("unknown option word");
}

bool read_video_pair(std::string_view name, const std::string& value, media::transcode::VideoTransformOptions& video) {
  const std::pair<std::string_view, std::int32_t media::transcode::VideoTransformOptions::*> integers[] = {
      {"--video-width", &media::transcode::VideoTransformOptions::width},
      {"--video-height", &media::transcode::VideoTransformOptions::height},
      {"--video-bit-depth", &media::transcode::VideoTransformOptions::bit_depth},
      {"--video-bitrate-kbps", &media::transcode::VideoTransformOptions::bitrate_kbps},
      {"--video-max-bitrate-kbps", &media::transcode::VideoTransformOptions::max_bitrate_kbps},
  };
  for (const auto& [word, field] : integers) {
    if (name != word) continue;
    video.*field = core::checked_int(value);
    return true;
  }
  const std::pair<std::string_view, std::string media::transcode::VideoTransformOptions::*> texts[] = {
      {"--video-aspect", &media::transcode::VideoTransformOptions::aspect},
      {"--video-deinterlace", &media::transcode::VideoTransformOptions::deinterlace},
      {"--video-frame-rate", &media::transcode::VideoTransformOptions::frame_rate},
  };
  for (const auto& [word, field] : texts) {
    if (name != word) continue;
    video.*field = value;
    return true;
  }
  if (name == "--video-codec") {
    require_word(value, {"source", "mpeg2", "h264", "hevc", "av1", "vp9", "ffv1", "prores"});
    video.codec = media::transcode::video_output_codec_from_name(value);
  } else if (name == "--video-hardware") {
    require_word(value, {"auto", "software", "qsv", "nvenc", "amf", "vulkan"});
    video.hardware_encoder = media::transcode::video_hardware_encoder_from_name(value);
  } else if (name == "--video-fade-in") {
    video.fade_in_seconds = parse_fade_seconds(value);
  } else if (name == "--video-fade-out") {
    video.fade_out_seconds = parse_fade_seconds(value);
  } else if (name == "--fade-audio") {
    video.fade_audio = parse_switch(value);
  } else if (name == "--video-smart-profile") {
    video.smart_profile = parse_switch(value);
  } else {
    return false;
  }
  return true;
}

// The exports name the audio words "--audio-codec" and so on; the audio
// transform, which has no other kind, names them "--codec" and re-encodes
// always (no "copy"), for one track (no "all-tracks").
bool read_audio_pair(std::string_view name, const std::string& value, Column column, ExportOptions& options) {
  const bool transform = column == Column::audio_transform;
  const std::string_view prefix = transform ? "--" : "--audio-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view word = name.substr(prefix.size());
  media::transcode::AudioTransformOptions& audio = options.audio;
  if (word == "codec") {
    if (transform) {
      require_word(value, {"source", "aac", "ac3", "mp2", "opus", "pcm", "pcm_s16le"});
    } else {
      require_word(value, {"copy", "source", "aac", "ac3", "mp2", "opus", "pcm", "pcm_s16le"});
    }
    audio.codec = media::transcode::audio_output_codec_from_name(value);
    options.audio_codec_given = true;
  } else if (word == "gain-db") {
    audio.gain_db = core::checked_double(value);
    options.audio_gain_given = true;
  } else if (word == "all-tracks" && !transform) {
    audio.all_tracks = parse_switch(value);
  } else if (word == "bitrate") {
    audio.bitrate = core::checked_int(value);
  } else if (word == "sample-rate") {
    audio.sample_rate = core::checked_int(value);
  } else if (word == "channels") {
    audio.channels = core::checked_int(value);
  } else {
    return false;
  }
  return true;
}

bool read_edit_pair(std::string_view name, const std::string& value, ExportOptions& options) {
  if (name == "--chapters") {
    append_unsigned_list(value, options.chapter_frames);
  } else if (name == "--streams") {
    append_unsigned_list(value, options.streams);
  } else if (name == "--mode") {
    // The last word given wins, "smart" included.
    const auto mode = export_mode_from_word(value);
    if (!mode) throw std::invalid_argument("unknown export mode");
    options.mode = *mode;
  } else if (name == "--audio-offset-ms") {
    options.audio_offset_ms = core::checked_stoll(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<media::exporting::EditExportMode> export_mode_from_word(std::string_view word) {
  if (word == "smart") return media::exporting::EditExportMode::smart_render;
  if (word == "compatible") return media::exporting::EditExportMode::smart_compatible;
  if (word == "keyframe") return media::exporting::EditExportMode::keyframe_copy;
  if (word == "full") return media::exporting::EditExportMode::full_transcode;
  return std::nullopt;
}

double parse_fade_seconds(const std::string& value) {
  const char* start = value.c_str();
  char* end = nullptr;
  const double seconds = std::strtod(start, &end);
  if (end == start || !std::isfinite(seconds) || seconds < 0.0 || seconds > 60.0) {
    throw std::invalid_argument("fade seconds expected");
  }
  return seconds;
}

void read_export_option_pairs(std::span<const ModeOptions::Pair> pairs, ExportOptionColumn column,
                              ExportOptions& options) {
  for (const auto& [name, value] : pairs) {
    if (column == Column::audio_transform) {
      if (read_audio_pair(name, value, column, options)) continue;
      throw std::invalid_argument("unknown option");
    }
    if (read_video_pair(name, value, options.video)) continue;
    if (column == Column::video_transform) throw std::invalid_argument("unknown option");
    if (read_audio_pair(name, value, column, options)) continue;
    if (parse_transport_stream_option(name, value.c_str(), options.transport)) continue;
    if (column == Column::edit_export && read_edit_pair(name, value, options)) continue;
    throw std::invalid_argument("unknown option");
  }
}

bool export_options_valid(const ExportOptions& options, ExportOptionColumn column) {
  const media::transcode::VideoTransformOptions& video = options.video;
  if (video.width < 0 || video.height < 0) return false;
  if (video.bit_depth != 0 && video.bit_depth != 8 && video.bit_depth != 10) return false;
  const bool exports = column == Column::edit_export || column == Column::project_export;
  if (exports && !transport_stream_options_valid(options.transport)) return false;
  if (video.bitrate_kbps < 0 || video.max_bitrate_kbps < 0) return false;
  return true;
}

FrameBounds read_frame_range(const ModeOptions& options) {
  FrameBounds bounds;
  bounds.end = options.count("--end-frame");
  bounds.first = options.count("--first-frame");
  if (const auto refusal = media::range::empty_frame_range_refusal(bounds.first, bounds.end))
    throw std::invalid_argument(*refusal);
  return bounds;
}

void refuse_empty_frame_range(const ModeOptions& options) {
  const auto end = core::parse_unsigned<std::uint64_t>(options.text("--end-frame"));
  const auto first = core::parse_unsigned<std::uint64_t>(options.text("--first-frame"));
  if (!end || !first) return;
  if (const auto refusal = media::range::empty_frame_range_refusal(*first, *end)) throw std::invalid_argument(*refusal);
}

}  // namespace veltrane::worker
