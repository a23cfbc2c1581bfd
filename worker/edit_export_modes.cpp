#include "worker/edit_export_modes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "media/export/edit_export.h"
#include "media/export/edit_export_report.h"
#include "media/index/source_session.h"
#include "media/transcode/transform_options.h"
#include "project/interchange/saved_project_export.h"
#include "project/project_reading.h"
#include "worker/completion_fields.h"
#include "worker/copy_heap.h"
#include "worker/dispatch.h"
#include "worker/export_options.h"
#include "worker/line_cause.h"
#include "worker/mode_output.h"
#include "worker/option_lists.h"

namespace veltrane::worker {

namespace {

// The optional pairs come after the mode's fixed options.
std::span<const ModeOptions::Pair> optional_pairs(const ModeOptions& options, std::size_t fixed) {
  const auto& pairs = options.pairs();
  return std::span(pairs).subspan(std::min(fixed, pairs.size()));
}

// One progress line per call, flushed at once.
void print_progress(const char* text, int percent, std::uint64_t scene, std::uint64_t scenes) {
  const std::string line = edit_export_progress_line(text, percent, scene, scenes) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Starts `hash` on each finished work file the export reports; the digest
// serves only if that very file, unchanged, becomes the output.
media::range::FinishedWorkFile hash_ahead(OutputHashAhead& hash) {
  return [&hash](const std::filesystem::path& work_file) { hash.start(work_file); };
}

// An export that renders no video through the transcoder is packet copies and
// their audits (smart rendering encodes only a few pictures at the cuts): it
// takes the copies' heap settings. A transcode keeps the threads' own heaps.
void use_heap_for(media::exporting::EditExportMode mode, const media::transcode::VideoTransformOptions& video) {
  if (mode == media::exporting::EditExportMode::full_transcode || video.smart_profile ||
      media::transcode::video_full_transcode_requested(video)) {
    return;
  }
  use_packet_copy_heap();
}

void print_flushed(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The closing words of the refusal of a second video stream beside re-encoded
// pictures: how the stream list leaves it out (none when nothing else was asked
// for), then the keyframe copy, when it keeps it.
std::string second_video_words(const std::string& streams, bool keyframe_copy_keeps) {
  if (!keyframe_copy_keeps) return streams;
  return streams + (streams.empty() ? "" : ", and ") + "--mode keyframe keeps it";
}

std::string edits_way_out(const std::string& kept, bool keyframe_copy_keeps) {
  return second_video_words(kept.empty() ? kept : "--streams " + kept + " leaves it out", keyframe_copy_keeps);
}

struct EditRequest {
  std::vector<media::exporting::FrameRange> removed;
  std::uint64_t frame_count = 0;
  ExportOptions options;
};

// Every list, pair and check of the command line. A malformed cut list or
// frame count ends the run silently (none); an optional pair or value the
// mode does not take throws the sentence that names it.
std::optional<EditRequest> read_edit_request(const ModeOptions& options) {
  EditRequest request;
  try {
    append_cut_list(options.text("--cuts"), request.removed);
    request.frame_count = options.count("--frame-count");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  read_export_option_pairs(optional_pairs(options, 4), ExportOptionColumn::edit_export, request.options);
  if (const auto refusal = export_options_refusal(request.options, ExportOptionColumn::edit_export))
    throw std::invalid_argument(*refusal);
  return request;
}

}  // namespace

std::string edit_export_progress_line(const char* phase, int percent, std::uint64_t scene, std::uint64_t scenes) {
  std::string line = R"({"schema":"worker-export-progress-v1","phase":")";
  core::append_json_escaped(line, phase != nullptr ? phase : "");
  line += "\",\"percent\":" + std::to_string(percent) + ",\"scene\":" + std::to_string(scene) +
          ",\"scenes\":" + std::to_string(scenes) + "}";
  return line;
}

int run_export_edits(const ModeOptions& options) {
  std::optional<EditRequest> request = read_edit_request(options);
  if (!request) return exit_invalid_request;
  // Refused with its sentence before the source is opened.
  refuse_empty_cuts(request->removed);
  const std::string& input = options.text("--input");
  const std::string& output = options.text("--output");
  // An output the export would refuse is refused before the source is opened.
  const bool refused = media::exporting::edit_output_refusal({input}, output).has_value();
  // One open of the source serves the count and the export, which then fails
  // if the file changed after the count was taken.
  media::index::SourceSession session;
  session.path = input;
  if (!refused) session = media::index::open_source_session(input);
  if (request->frame_count == 0 && !refused) {
    // Frames of the source's first video stream by its decoded index, read
    // through the export's own open of the source; a source that does not
    // open gives the index's error, not an exception.
    const media::index::DecodedIndexBuild index = media::index::load_session_decoded_index(session, 0);
    const std::uint64_t counted = index.index ? index.index->header.frame_count.value_or(0) : 0;
    if (counted == 0) {
      // The line carries the index's own text: its error, or the empty index.
      return print_mode_text(
          R"({"schema":"worker-edit-export-v1","event":"completed","status":"FAILED","phase":"source-index","output_sha256":null,"report":)" +
              index.text() + "}",
          false);
    }
    request->frame_count = counted;
  }
  print_flushed(R"({"schema":"worker-edit-export-v1","event":"started"})");
  const ExportOptions& chosen = request->options;
  use_heap_for(chosen.mode, chosen.video);
  // A copied range is hashed while its audit reads it.
  OutputHashAhead hash;
  const core::StepOutcome exported = media::exporting::export_mkv_edits({.output = output,
                                                                         .frame_count = request->frame_count,
                                                                         .removed = request->removed,
                                                                         .selected = chosen.streams,
                                                                         .mode = chosen.mode,
                                                                         .audio_offset_ms = chosen.audio_offset_ms,
                                                                         .audio = chosen.audio,
                                                                         .video = chosen.video,
                                                                         .ts_options = chosen.transport,
                                                                         .chapter_frames = chosen.chapter_frames,
                                                                         .progress = print_progress,
                                                                         .validate = verify_completed_output,
                                                                         .finished = hash_ahead(hash),
                                                                         .session = &session,
                                                                         .second_video_way_out = edits_way_out});
  const std::string& report = core::to_json(exported);
  const bool passed = exported.passed();
  std::string line = R"({"schema":"worker-edit-export-v1","event":"completed","status":")";
  line += status_word(passed);
  line += '"';
  line += cause_members(line_cause(exported));
  line += R"(,"report":)" + report;
  line += export_completion_fields(passed, core::normalized_file_path(output), hash);
  line += "}";
  return print_mode_text(line, passed);
}

namespace {

constexpr std::string_view invalid_project_line =
    R"({"schema":"project-export-v1","status":"FAILED","error":"invalid or multi-source project"})";
constexpr std::string_view bad_saved_audio_line =
    R"({"schema":"project-export-v1","status":"FAILED","error":"Invalid saved project audio adjustment"})";

// --export-project takes no stream list: the project's own selection leaves
// the second video stream out.
std::string project_way_out(const std::string& kept, bool keyframe_copy_keeps) {
  return second_video_words(kept.empty() ? kept : "a project selecting the streams " + kept + " leaves it out",
                            keyframe_copy_keeps);
}

// The audio a project saved, as the start of the export's audio options; sets
// `source_codec` when the saved codec is "source".
void start_from_saved_audio(const project::SavedAudioAdjustment& saved, media::transcode::AudioTransformOptions& audio,
                            bool& source_codec) {
  if (!saved.enabled) return;
  audio.codec = media::transcode::audio_output_codec_from_name(saved.output_codec);
  audio.gain_db = saved.gain_db;
  source_codec = saved.output_codec == "source";
}

}  // namespace

int run_export_project(const ModeOptions& options) {
  // A FIFO, a device, a file beyond any project's size or a text that is no
  // whole project is refused, with the sentence saying which.
  project::SavedEdit saved = project::read_saved_edit(options.path("--project"));
  if (!project::single_source_edit(saved)) {
    std::string line(invalid_project_line.substr(0, invalid_project_line.size() - 1));
    line += ",\"detail\":" + core::json_quote(project::single_source_fault(saved, options.path("--project"))) + "}";
    return print_mode_text(line, false);
  }
  // The mode word is known before the source is indexed, so a bad one costs nothing.
  const std::optional<media::exporting::EditExportMode> mode = export_mode_from_word(options.text("--mode"));
  if (!mode) throw std::invalid_argument(export_value_refusal("--mode", options.text("--mode")));

  ExportOptions chosen;
  bool saved_source_codec = false;
  if (!saved.audio_adjustment) return print_mode_text(bad_saved_audio_line, false);
  try {
    start_from_saved_audio(*saved.audio_adjustment, chosen.audio, saved_source_codec);
  } catch (const std::exception&) {
    return print_mode_text(bad_saved_audio_line, false);
  }
  read_export_option_pairs(optional_pairs(options, 3), ExportOptionColumn::project_export, chosen);
  chosen.mode = *mode;
  media::transcode::AudioTransformOptions& audio = chosen.audio;
  if (!chosen.audio_codec_given && saved_source_codec && audio.codec == media::transcode::AudioOutputCodec::source &&
      std::fabs(audio.gain_db) <= 0.000001 && audio.bitrate == 0 && audio.sample_rate == 0 && audio.channels == 0) {
    audio.codec = media::transcode::AudioOutputCodec::copy;
  }
  if (chosen.audio_codec_given && audio.codec == media::transcode::AudioOutputCodec::copy && !chosen.audio_gain_given) {
    audio.gain_db = 0.0;
  }
  if (const auto refusal = export_options_refusal(chosen, ExportOptionColumn::project_export))
    throw std::invalid_argument(*refusal);

  use_heap_for(*mode, chosen.video);
  const std::string source = saved.source_path;
  const std::string& output = options.text("--output");
  OutputHashAhead hash;
  const core::StepOutcome exported =
      project::interchange::export_saved_project({.project = std::move(saved),
                                                  .project_path = options.path("--project"),
                                                  .output = output,
                                                  .mode = *mode,
                                                  .audio = chosen.audio,
                                                  .video = chosen.video,
                                                  .transport = chosen.transport,
                                                  .validate = verify_completed_output,
                                                  .finished = hash_ahead(hash),
                                                  .second_video_way_out = project_way_out});
  const std::string& report = core::to_json(exported);
  const bool passed = exported.passed();
  std::string line = R"({"schema":"project-export-v1","status":")";
  line += status_word(passed);
  line += '"';
  line += cause_members(line_cause(exported));
  line += R"(,"source":)" + core::json_quote(source);
  line += R"(,"report":)" + report;
  line += export_completion_fields(passed, core::normalized_file_path(output), hash);
  line += "}";
  return print_mode_text(line, passed);
}

}  // namespace veltrane::worker
