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
// a list appends. Throws std::invalid_argument (or the strict parsers' errors)
// for a word the column does not accept, a value outside its set or form.
void read_export_option_pairs(std::span<const ModeOptions::Pair> pairs, ExportOptionColumn column,
                              ExportOptions& options);

// No negative width, height or bit rates, a bit depth of 0, 8 or 10, and for
// the exports start PIDs in 32 to 8190 and no negative mux rate.
bool export_options_valid(const ExportOptions& options, ExportOptionColumn column);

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
