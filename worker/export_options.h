#pragma once
// The optional option pairs of the exports and the transforms, read in
// command-line order into the engine's option structures, and the checks made
// on them before any work starts. Each mode accepts its own column of words.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/convert/mpegts_mux_options.h"
#include "media/export/edit_export_mode.h"
#include "media/transcode/transform_options.h"
#include "worker/mode_options.h"

namespace veltrane::worker {

enum class ExportOptionColumn {
  edit_export,     // lists, mode, audio offset, audio, video and transport words
  project_export,  // audio, video and transport words
  video_transform, // video words only
  audio_transform, // --codec (no "copy"), --gain-db, --bitrate, --sample-rate, --channels
};

struct ExportOptions {
  std::vector<std::uint64_t> chapter_frames;
  std::vector<std::uint64_t> streams;
  media::exporting::EditExportMode mode = media::exporting::EditExportMode::smart_render;
  std::int64_t audio_offset_ms = 0;
  media::transcode::AudioTransformOptions audio;
  media::transcode::VideoTransformOptions video;
  media::convert::MpegTsMuxOptions transport;
  bool audio_codec_given = false;
  bool audio_gain_given = false;
};

// Reads every pair into `options`: a scalar given twice keeps the later value,
// a list appends. Throws std::invalid_argument naming the option, the value
// and what it takes for a value outside its set or form, or naming a word the
// column does not accept.
void read_export_option_pairs(std::span<const ModeOptions::Pair> pairs, ExportOptionColumn column,
                              ExportOptions& options);

// The optional words `column` takes, in the order the help lists them: the
// reader takes these and no other.
std::vector<std::string_view> export_option_names(ExportOptionColumn column);

// The checks on the whole set before any work starts; the sentence naming the
// option, its value and what it takes, none when all hold. No negative width,
// height or bit rates, a bit depth of 0, 8 or 10; for the exports start PIDs
// in 32 to 8190, no negative mux rate; the audio encoders' limits (bit rate,
// gain, sample rate, channels) for the exports and the audio transform alike;
// a hardware backend only
// where a re-encode goes through it (the transform, --mode full or a video
// change; the exports' mode is read first) and only when its encoder opens on
// this machine.
std::optional<std::string> export_options_refusal(const ExportOptions& options, ExportOptionColumn column);

// The sentence refusing `value` of the optional word `name`: the option, the
// value and what it takes.
std::string export_value_refusal(std::string_view name, std::string_view value);

// "smart", "compatible", "keyframe" or "full"; none for any other word.
std::optional<media::exporting::EditExportMode> export_mode_from_word(std::string_view word);

// The frames [first, end) a range mode asks for.
struct FrameBounds {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// --first-frame and --end-frame, the end read first (it is the one named when
// both are malformed). A range without frames (empty or reversed) throws
// std::invalid_argument with the sentence that names it, before any file is
// touched.
FrameBounds read_frame_range(const ModeOptions& options);

// The same refusal for a mode that reads its frame numbers later: throws only
// when both are well-formed numbers of a range without frames.
void refuse_empty_frame_range(const ModeOptions& options);

// Leading white space skipped, the longest leading decimal number taken, the
// rest ignored; finite and within 0 to 60 seconds, else std::invalid_argument.
double parse_fade_seconds(const std::string& value);

}  // namespace veltrane::worker
