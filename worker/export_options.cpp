#include "worker/export_options.h"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "core/strict_numbers.h"
#include "media/range/range_export.h"
#include "media/transcode/encoder_capabilities.h"
#include "worker/option_lists.h"

namespace veltrane::worker {

namespace {

using Column = ExportOptionColumn;
using media::transcode::VideoTransformOptions;

// One bit per column in an entry's set of columns.
constexpr unsigned bit(Column column) { return 1u << static_cast<unsigned>(column); }
constexpr unsigned exports = bit(Column::edit_export) | bit(Column::project_export);
constexpr unsigned video_columns = exports | bit(Column::video_transform);

using Reader = void (*)(std::string_view name, const std::string& value, ExportOptions& options);

// One optional word: the columns that take it, what its value takes (the
// refusal of a bad value says it) and how it is read into the options.
struct OptionWord {
  std::string_view name;
  unsigned columns;
  std::string_view takes;
  Reader read;
};

void require_word(std::string_view word, std::initializer_list<std::string_view> words) {
  for (const std::string_view accepted : words) {
    if (word == accepted) return;
  }
  throw std::invalid_argument("unknown option word");
}

void read_audio_codec(const std::string& value, bool copy_allowed, ExportOptions& options) {
  if (value == "copy" && !copy_allowed) throw std::invalid_argument("copy is no transform");
  require_word(value, {"copy", "source", "aac", "ac3", "mp2", "opus", "pcm", "pcm_s16le"});
  options.audio.codec = media::transcode::audio_output_codec_from_name(value);
  options.audio_codec_given = true;
}

void read_text(std::string& field, const std::string& value, bool (*valid)(std::string_view)) {
  if (!valid(value)) throw std::invalid_argument("not a text the transcode understands");
  field = value;
}

constexpr std::string_view audio_codec_words = "copy, source, aac, ac3, mp2, opus, pcm or pcm_s16le";
constexpr std::string_view gain_takes = "decibels, a decimal number from -60 to 24 (-6)";
constexpr std::string_view bitrate_takes = "bits a second: 0 (the encoder's choice) or 16000 to 1536000 (96000)";
constexpr std::string_view sample_rate_takes = "samples a second, a whole number (0 keeps the source's)";
constexpr std::string_view channels_takes = "a channel count from 1 to 8 (0 keeps the source's)";

// Every optional word of the four columns, in the order the help lists them.
const std::vector<OptionWord>& option_words() {
  static const std::vector<OptionWord> words = [] {
    std::vector<OptionWord> list = {
        {"--chapters", bit(Column::edit_export), "source frame numbers, comma-separated (150,900)",
         [](std::string_view, const std::string& v, ExportOptions& o) { append_unsigned_list(v, o.chapter_frames); }},
        {"--streams", bit(Column::edit_export), "stream numbers, comma-separated (0,1)",
         [](std::string_view, const std::string& v, ExportOptions& o) { append_unsigned_list(v, o.streams); }},
        {"--mode", bit(Column::edit_export), "smart, compatible, keyframe or full",
         [](std::string_view, const std::string& v, ExportOptions& o) {
           // The last word given wins, "smart" included.
           const auto mode = export_mode_from_word(v);
           if (!mode) throw std::invalid_argument("unknown export mode");
           o.mode = *mode;
         }},
        {"--audio-offset-ms", bit(Column::edit_export), "milliseconds, a whole number (-40)",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.audio_offset_ms = core::checked_stoll(v); }},
        {"--audio-codec", exports, audio_codec_words,
         [](std::string_view, const std::string& v, ExportOptions& o) { read_audio_codec(v, true, o); }},
        {"--audio-gain-db", exports, gain_takes,
         [](std::string_view, const std::string& v, ExportOptions& o) {
           o.audio.gain_db = core::checked_double(v);
           o.audio_gain_given = true;
         }},
        {"--audio-all-tracks", exports, "true or false",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.audio.all_tracks = parse_switch(v); }},
        {"--audio-bitrate", exports, bitrate_takes,
         [](std::string_view, const std::string& v, ExportOptions& o) { o.audio.bitrate = core::checked_int(v); }},
        {"--audio-sample-rate", exports, sample_rate_takes,
         [](std::string_view, const std::string& v, ExportOptions& o) { o.audio.sample_rate = core::checked_int(v); }},
        {"--audio-channels", exports, channels_takes,
         [](std::string_view, const std::string& v, ExportOptions& o) { o.audio.channels = core::checked_int(v); }},
        // The audio transform has no other kind: its words drop "audio-", it
        // re-encodes always (no "copy") and one track (no "all-tracks").
        {"--codec", bit(Column::audio_transform), "source, aac, ac3, mp2, opus, pcm or pcm_s16le",
         [](std::string_view, const std::string& v, ExportOptions& o) { read_audio_codec(v, false, o); }},
        {"--gain-db", bit(Column::audio_transform), gain_takes,
         [](std::string_view, const std::string& v, ExportOptions& o) {
           o.audio.gain_db = core::checked_double(v);
           o.audio_gain_given = true;
         }},
        {"--bitrate", bit(Column::audio_transform), bitrate_takes,
         [](std::string_view, const std::string& v, ExportOptions& o) { o.audio.bitrate = core::checked_int(v); }},
        {"--sample-rate", bit(Column::audio_transform), sample_rate_takes,
         [](std::string_view, const std::string& v, ExportOptions& o) { o.audio.sample_rate = core::checked_int(v); }},
        {"--channels", bit(Column::audio_transform), channels_takes,
         [](std::string_view, const std::string& v, ExportOptions& o) { o.audio.channels = core::checked_int(v); }},
        {"--video-codec", video_columns, "source, mpeg2, h264, hevc, av1, vp9, ffv1 or prores",
         [](std::string_view, const std::string& v, ExportOptions& o) {
           require_word(v, {"source", "mpeg2", "h264", "hevc", "av1", "vp9", "ffv1", "prores"});
           o.video.codec = media::transcode::video_output_codec_from_name(v);
         }},
        {"--video-hardware", video_columns, "auto, software, qsv, nvenc, amf or vulkan",
         [](std::string_view, const std::string& v, ExportOptions& o) {
           require_word(v, {"auto", "software", "qsv", "nvenc", "amf", "vulkan"});
           o.video.hardware_encoder = media::transcode::video_hardware_encoder_from_name(v);
         }},
        {"--video-width", video_columns, "pixels, a whole number (0 keeps the source's)",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.video.width = core::checked_int(v); }},
        {"--video-height", video_columns, "pixels, a whole number (0 keeps the source's)",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.video.height = core::checked_int(v); }},
        {"--video-bit-depth", video_columns, "0 (the source's), 8 or 10",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.video.bit_depth = core::checked_int(v); }},
        {"--video-bitrate-kbps", video_columns, "kilobits a second, a whole number (0: the rate rule's)",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.video.bitrate_kbps = core::checked_int(v); }},
        {"--video-max-bitrate-kbps", video_columns, "kilobits a second, a whole number (0: no cap)",
         [](std::string_view, const std::string& v, ExportOptions& o) {
           o.video.max_bitrate_kbps = core::checked_int(v);
         }},
        {"--video-aspect", video_columns, "a display aspect W:H of two positive numbers (16:9), or No Change",
         [](std::string_view, const std::string& v, ExportOptions& o) {
           read_text(o.video.aspect, v, media::transcode::video_aspect_text_valid);
         }},
        {"--video-deinterlace", video_columns, "None, Auto, Bob or Motion Adaptive",
         [](std::string_view, const std::string& v, ExportOptions& o) {
           read_text(o.video.deinterlace, v, media::transcode::video_deinterlace_text_valid);
         }},
        {"--video-frame-rate", video_columns,
         "23.976, 29.97, 59.94, a fraction N/D or a positive number of pictures a second (25), or No Change",
         [](std::string_view, const std::string& v, ExportOptions& o) {
           read_text(o.video.frame_rate, v, media::transcode::video_frame_rate_text_valid);
         }},
        {"--video-fade-in", video_columns, "seconds, a decimal number from 0 to 60 (0.5)",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.video.fade_in_seconds = parse_fade_seconds(v); }},
        {"--video-fade-out", video_columns, "seconds, a decimal number from 0 to 60 (0.5)",
         [](std::string_view, const std::string& v, ExportOptions& o) {
           o.video.fade_out_seconds = parse_fade_seconds(v);
         }},
        {"--fade-audio", video_columns, "true or false",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.video.fade_audio = parse_switch(v); }},
        {"--video-smart-profile", video_columns, "true or false",
         [](std::string_view, const std::string& v, ExportOptions& o) { o.video.smart_profile = parse_switch(v); }},
    };
    for (const TransportStreamWord& word : transport_stream_words()) {
      list.push_back({word.name, exports, word.takes, [](std::string_view n, const std::string& v, ExportOptions& o) {
                        parse_transport_stream_option(n, v.c_str(), o.transport);
                      }});
    }
    return list;
  }();
  return words;
}

const OptionWord* find_word(std::string_view name, Column column) {
  for (const OptionWord& word : option_words()) {
    if (word.name == name && (word.columns & bit(column)) != 0) return &word;
  }
  return nullptr;
}

std::string shown_value(std::string_view value) {
  return "\"" + std::string(value.substr(0, 40)) + (value.size() > 40 ? "...\"" : "\"");
}

// The sentence of a value the option does not take.
std::string value_refusal(std::string_view name, std::string_view value, std::string_view takes) {
  return std::string(name) + " " + std::string(value) + " is not a value it takes; it takes " + std::string(takes);
}

std::string takes_of(std::string_view name, Column column) {
  const OptionWord* word = find_word(name, column);
  return word != nullptr ? std::string(word->takes) : std::string();
}

std::optional<std::string> number_refusal(std::string_view name, std::int64_t value, bool accepted, Column column) {
  if (accepted) return std::nullopt;
  return value_refusal(name, std::to_string(value), takes_of(name, column));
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

std::string export_value_refusal(std::string_view name, std::string_view value) {
  for (const OptionWord& word : option_words()) {
    if (word.name == name) return value_refusal(name, shown_value(value), word.takes);
  }
  return std::string(name) + " " + shown_value(value) + " is not a value it takes";
}

std::vector<std::string_view> export_option_names(ExportOptionColumn column) {
  std::vector<std::string_view> names;
  for (const OptionWord& word : option_words()) {
    if ((word.columns & bit(column)) != 0) names.push_back(word.name);
  }
  return names;
}

void read_export_option_pairs(std::span<const ModeOptions::Pair> pairs, ExportOptionColumn column,
                              ExportOptions& options) {
  for (const auto& [name, value] : pairs) {
    const OptionWord* word = find_word(name, column);
    if (word == nullptr) throw std::invalid_argument(name + " is no option of this mode");
    try {
      word->read(name, value, options);
    } catch (const std::exception&) {
      throw std::invalid_argument(value_refusal(name, shown_value(value), word->takes));
    }
  }
}

std::optional<std::string> export_options_refusal(const ExportOptions& options, ExportOptionColumn column) {
  const VideoTransformOptions& video = options.video;
  if (column != Column::audio_transform) {
    const std::pair<std::string_view, bool> video_numbers[] = {
        {"--video-width", video.width >= 0},
        {"--video-height", video.height >= 0},
        {"--video-bit-depth", video.bit_depth == 0 || video.bit_depth == 8 || video.bit_depth == 10},
        {"--video-bitrate-kbps", video.bitrate_kbps >= 0},
        {"--video-max-bitrate-kbps", video.max_bitrate_kbps >= 0},
    };
    const std::int32_t values[] = {video.width, video.height, video.bit_depth, video.bitrate_kbps,
                                   video.max_bitrate_kbps};
    for (std::size_t i = 0; i < std::size(values); ++i) {
      if (auto refusal = number_refusal(video_numbers[i].first, values[i], video_numbers[i].second, column))
        return refusal;
    }
  }
  if (column == Column::edit_export || column == Column::project_export) {
    const media::convert::MpegTsMuxOptions& ts = options.transport;
    const auto pid = [](std::int32_t value) { return value >= 32 && value <= 8190; };
    if (!pid(ts.pmt_start_pid))
      return value_refusal("--ts-pmt-start-pid", std::to_string(ts.pmt_start_pid), "a PID from 32 to 8190");
    if (!pid(ts.start_pid))
      return value_refusal("--ts-start-pid", std::to_string(ts.start_pid), "a PID from 32 to 8190");
    if (ts.mux_rate < 0)
      return value_refusal("--ts-mux-rate", std::to_string(ts.mux_rate), "bits a second, 0 or more");
  }
  // The audio encoders' limits, before anything is read or rendered (an
  // export would render every range first); the transform's words drop "audio-".
  if (column == Column::edit_export || column == Column::project_export || column == Column::audio_transform) {
    const bool transform = column == Column::audio_transform;
    const auto name = [transform](std::string_view word) {
      return std::string(transform ? "--" : "--audio-") + std::string(word);
    };
    const media::transcode::AudioTransformOptions& audio = options.audio;
    namespace tr = media::transcode;
    const bool bitrate = audio.bitrate == 0 || (audio.bitrate >= tr::audio_bitrate_least &&
                                                audio.bitrate <= tr::audio_bitrate_most);
    if (auto refusal = number_refusal(name("bitrate"), audio.bitrate, bitrate, column)) return refusal;
    if (!(audio.gain_db >= tr::audio_gain_least_db && audio.gain_db <= tr::audio_gain_most_db))
      return value_refusal(name("gain-db"), core::stream_number(audio.gain_db), gain_takes);
    if (auto refusal = number_refusal(name("sample-rate"), audio.sample_rate, audio.sample_rate >= 0, column))
      return refusal;
    const bool channels = audio.channels >= 0 && audio.channels <= 8;
    if (auto refusal = number_refusal(name("channels"), audio.channels, channels, column)) return refusal;
  }
  if (column == Column::audio_transform) return std::nullopt;
  const media::transcode::VideoHardwareEncoder backend = video.hardware_encoder;
  if (backend == media::transcode::VideoHardwareEncoder::automatic ||
      backend == media::transcode::VideoHardwareEncoder::software)
    return std::nullopt;
  const std::string hardware = std::string("--video-hardware ") + media::transcode::hardware_backend_name(backend);
  // Outside the transform, only a full re-encode (another codec, size, rate,
  // ..., a fade, or --mode full) goes through the encoder it names.
  const bool encodes = column == Column::video_transform || options.mode == media::exporting::EditExportMode::full_transcode ||
                       media::transcode::video_transform_requested(video);
  if (!encodes) {
    return hardware + " chooses the encoder of re-encoded video, and nothing asks for it: name the codec with "
                      "--video-codec (or re-encode with --mode full), or leave --video-hardware out";
  }
  const std::string unavailable = media::transcode::unavailable_video_encoder(video.codec, backend);
  if (unavailable.empty()) return std::nullopt;
  return hardware + ": " + unavailable +
         "; --video-hardware software encodes without it, auto with the first encoder that opens";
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
