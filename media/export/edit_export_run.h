#pragma once
// The working state of one edit export run and the stages it passes through:
// the pipeline fills it in order (checks, staging, stream check), the
// rendering adds range files, the finishing joins and delivers them. Every
// temporary the run makes is listed here and removed before a report is
// returned. Internal to the edit export.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/step_outcome.h"
#include "media/boundary/first_picture_probe.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/convert/output_container.h"
#include "media/convert/output_target.h"
#include "media/convert/container_chapter.h"
#include "media/copy/delivered_picture_times.h"
#include "media/range/range_export.h"
#include "media/export/delivered_audio_span.h"
#include "media/export/delivered_read_back.h"
#include "media/export/edit_export.h"
#include "media/export/edit_export_mode.h"
#include "media/export/edit_export_progress.h"
#include "media/export/edit_export_report.h"
#include "media/export/edit_ranges.h"
#include "media/export/export_fade_timing.h"
#include "media/export/probed_source.h"
#include "media/export/source_picture_record.h"
#include "media/index/decode_contexts.h"
#include "media/export/temporary_files.h"
#include "media/foundation/ffmpeg/stream_timecode.h"
#include "media/transcode/transform_options.h"

namespace veltrane::media::index {
struct SourceSession;
}

namespace veltrane::media::staging {
class BroadcastEditInput;
}

namespace veltrane::media::exporting {

// The caller's request as the run reads it, unchanged.
struct EditExportCall {
  std::string input;   // the source as the caller named it
  std::string source;  // what every step reads: the source session's descriptor path
  std::string output;
  std::uint64_t frame_count = 0;
  std::vector<FrameRange> removed;  // as given
  std::vector<std::uint64_t> selected;
  EditExportMode mode = EditExportMode::smart_render;
  std::int64_t audio_offset_ms = 0;
  transcode::AudioTransformOptions audio;
  transcode::VideoTransformOptions video;
  convert::MpegTsMuxOptions ts_options;
  std::vector<std::uint64_t> chapter_frames;
  EditExportProgress progress;
  bool validate = true;
  // The staging file a network export writes its container into; none:
  // deliver to `output`.
  std::optional<convert::ReservedOutputFile> direct_delivery;
  const index::SourceSession* session = nullptr;  // the request's one open of the source
  range::FinishedWorkFile finished;               // told each finished file that may become the output
  EditSecondVideoWayOut second_video_way_out;     // the caller's words, or none
  std::uint32_t side_by_side_ranges = 0;          // at most; 0: the cores and memory decide
};

struct EditExportRun {
  explicit EditExportRun(const EditExportCall& request) : request(request) {}

  const EditExportCall& request;
  std::string input;  // the effective input of all rendering
  // `input` opened once with its stream information, from the staging check
  // on: what the checks of its streams, chapters and fade timing read.
  ProbedSource probed;
  std::filesystem::path output;
  transcode::VideoTransformOptions video;  // the effective options
  EditExportMode mode = EditExportMode::smart_render;
  bool fade = false;
  std::vector<FrameRange> removed;         // normalised
  std::vector<FrameRange> requested_kept;  // before keyframe alignment
  std::vector<FrameRange> export_ranges;   // what is rendered
  std::vector<std::uint64_t> streams;      // the stream list of the rendering steps
  std::vector<std::uint64_t> range_file_streams;  // their positions inside a range file
  bool primary_video_added = false;  // range files carry a video the selection leaves out
  bool lossless_timing_preparation = false;
  // The field coding of `field_coding_of`, probed beside the staging and the
  // checks for the keyframe copies' labels (valid only when started).
  std::shared_future<boundary::SourceFieldCoding> field_coding;
  std::string field_coding_of;
  // The selection's DVB teletext, which the final delivery of a transport
  // stream puts back; set from the staging on, alive until the run returns.
  const staging::BroadcastEditInput* broadcast = nullptr;
  convert::OutputContainer container = convert::OutputContainer::matroska;
  std::vector<convert::ContainerChapter> chapters;
  // The delivered file's and video's timecodes when the edit moves them (its
  // first kept picture is not the source's first), which the container
  // writer puts on the delivered file whatever its working files carry.
  ffmpeg::DeliveredTimecodes timecodes;
  CollectedTemporaries temporaries;
  // Each rendered range's result, then its stream selection's where there is one.
  std::vector<RenderedStep> segments;
  std::vector<std::filesystem::path> join_inputs;
  // Each export range's pictures' own span in the source (microseconds, 0:
  // unknown), found before rendering by the window the ranges are cut with;
  // the join places each range file by it. Empty where new pictures are made.
  std::vector<std::int64_t> picture_spans_us;
  // How the edit's last kept picture ends, found with the spans: what the
  // delivered audio's audit expects the audio to end with.
  KeptVideoEnd kept_end;
  // Every delivered picture's own time (its source picture's, less the
  // removed time before it, in the source's ticks), from the source's index
  // before rendering: the join and the container writer place the delivered
  // video by it. None where new pictures are made or the run renders from a
  // staged copy.
  std::optional<copy::DeliveredPictureTimes> picture_times;
  // The rendered ranges' frames that went out as packet copies; with
  // `pictures_planned`, the delivered file's pictures are audited against them.
  std::vector<FrameRange> copied_ranges;
  bool pictures_planned = false;
  // How many kept ranges were rendered side by side, and why one after
  // another where they could not be.
  RangeRendering range_rendering;
  // Set once the run produced its PASSED report.
  bool passed = false;
  // The last whole reading of a range file delivered as it stands, which the
  // delivered file's audits take instead of reading it again.
  DeliveredReadBack read_back;
  // The source's decode contexts (index/decode_contexts.h), read beside the
  // ranges while verification is on: the audits take the copied runs that
  // decode as the source's without decoding them. Declared before the record,
  // whose filling reads them: they go after it.
  std::shared_future<std::optional<index::PlacedDecodeContexts>> source_contexts;
  const index::PlacedDecodeContexts* decode_contexts() const {
    if (!source_contexts.valid()) return nullptr;
    const std::optional<index::PlacedDecodeContexts>& read = source_contexts.get();
    return read ? &*read : nullptr;
  }
  // The source pictures the ranges' audits decoded, which the delivered
  // file's picture audit takes instead of decoding them again.
  SourcePictureRecord source_pictures;

  void report(const char* text, int percent, std::uint64_t scene, std::uint64_t scene_count) const {
    if (request.progress) request.progress(text, percent, scene, scene_count);
  }
  // The caller's FinishedWorkFile while a range file may go on unchanged to
  // become the output (one range, no stream-selection copy, no audio shift,
  // no container writer after it); else none, so that nothing reads a file that is not delivered.
  range::FinishedWorkFile finished_range_file() const {
    return range_file_delivered_as_is() ? request.finished : range::FinishedWorkFile{};
  }
  // The watch for a range file's last whole reading under the same condition,
  // while verification is on (the delivered file is audited); else none.
  ffmpeg::PacketWatch range_file_watch() {
    return request.validate && range_file_delivered_as_is() ? read_back.watch() : ffmpeg::PacketWatch{};
  }
  // How the audio of the range file of `range` ends, by the one rule the join
  // and the delivered file's audit follow too (copy::kept_range_audio_end).
  copy::WindowAudioEnd range_audio_end(const FrameRange& range) const {
    return copy::kept_range_audio_end(range.second, request.frame_count, export_ranges.size() > 1);
  }
  // Whether the delivered audio runs to where the source's audio ends: the
  // edit keeps the source's last picture.
  bool audio_runs_to_source_end() const {
    return !export_ranges.empty() &&
           range_audio_end(export_ranges.back()) == copy::WindowAudioEnd::to_source_end;
  }
  bool range_file_delivered_as_is() const {
    return export_ranges.size() == 1 && !primary_video_added && request.audio_offset_ms == 0 &&
           delivers_working_file();
  }
  // The finished working Matroska file is itself the output: no container
  // writer, chapter or timecode pass and no direct delivery after it.
  bool delivers_working_file() const {
    return container == convert::OutputContainer::matroska && chapters.empty() && !timecodes.moved() &&
           !request.direct_delivery;
  }
  // The caller's closing words for a second video stream beside re-encoded
  // pictures, told whether a keyframe copy of this request keeps it: no fade
  // and no video option turns that copy into a render. None without the
  // caller's words.
  range::SecondVideoWayOut second_video_way_out() const;
  // The source's video stream the output delivers (the primary one, or the
  // first listed), or -1 without the source's stream information.
  int delivered_video_stream() const;
  // The range files are work pieces where the join or the stream selection
  // writes its own file from each; one range file alone may become the output
  // by a move, and is written as a delivered file.
  ffmpeg::WrittenFile range_files() const {
    return export_ranges.size() > 1 || primary_video_added ? ffmpeg::WrittenFile::work_piece
                                                           : ffmpeg::WrittenFile::delivered;
  }
  // Removes the temporaries, then the failed export (failure_report) with the
  // run's ranges and stream list. `reason` is plain text; `cause`, when given,
  // the sentence saying why the step named by `reason` failed.
  core::StepOutcome fail(std::string_view reason, std::string_view detail = {}, std::string_view cause = {});
};

// The request's session while the run renders from the source itself (none
// once it renders from a staged file of its own).
inline const index::SourceSession* session_of_input(const EditExportRun& run) {
  return run.input == run.request.source ? run.request.session : nullptr;
}

// True while the request's source is the file its session opened, unchanged
// (a request without a session has nothing to compare).
bool source_still_unchanged(const EditExportRun& run);
// The reason a refusal of that change gives (index::source_change_reason).
std::string source_change_reason(const EditExportRun& run);

// The whole-file copy of the complete-source path: `export_mkv_outcome`, or a
// stand-in a test installs to reach the recovery.
using WholeFileExport = std::function<core::StepOutcome(const std::string& source, const std::string& output)>;
void replace_whole_file_export_for_testing(WholeFileExport replacement);

// The complete-source copy and its finishing; returns the export's outcome.
core::StepOutcome render_complete_source(EditExportRun& run);
// Per-range rendering, join and finishing; returns the export's outcome.
core::StepOutcome render_export_ranges(EditExportRun& run);

// The delivered pictures' times of `ranges` (run.picture_times), from the
// source session's index; the refusal sentence where the pictures cannot be
// delivered at their own times, else empty.
std::string plan_delivered_picture_times(EditExportRun& run, const std::vector<FrameRange>& ranges);

// One kept range of a full-transcode export into `range_file` (index: the
// range's place in the export ranges); its outcome holds the "full-transcode-range-v1" report.
core::StepOutcome transcode_export_range(EditExportRun& run, RangeProgress& progress, const ExportFadeTiming& timing,
                                   const std::filesystem::path& range_file, FrameRange range, std::uint64_t index);

// The pipeline behind the entry's checks: rendering beside `request.output`
// and delivery there or into the request's staging file. Passed, or failed
// with the FAILED report.
core::StepOutcome export_mkv_edits_impl(const EditExportCall& request);

// The join of the range files of `run.join_inputs`, then the finishing steps;
// returns the export's outcome.
core::StepOutcome join_and_finish(EditExportRun& run);

// The audio profile step on the working file `input`: `result` names the file
// holding the processed audio (`input` itself when nothing was done); `report`
// gets the one transform's report, or "audio-profile-v1" over several, and is
// left alone when nothing ran. False: the export fails, with `report` as its
// detail.
bool apply_audio_profile(EditExportRun& run, const std::filesystem::path& input, std::filesystem::path& result,
                         std::string& report);
// Whether the audio profile step decodes and encodes audio again: an audio
// request, or video fades that take the audio along.
bool audio_profile_converts(const EditExportRun& run);
// How many of the delivered audio streams, first to last, the audio profile
// step converts: none, the first, or every one (the largest count).
std::size_t audio_profile_converted_streams(const EditExportRun& run);

// The finishing steps after the rendering, from `current` (the complete-source
// copy, or the joined ranges): audio shift, audio profile, delivery. On
// success the run's PASSED record, with the reports of those steps, is handed
// to `passed_report`, which writes the PASSED form of the rendering path; on
// failure the failed export (failure_report).
core::StepOutcome finish_edit_export(EditExportRun& run, std::filesystem::path current,
                               const std::function<std::string(const PassedEditExport&)>& passed_report);

}  // namespace veltrane::media::exporting
