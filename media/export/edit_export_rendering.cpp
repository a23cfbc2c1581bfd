// Rendering of an edit export: the complete source copied once, or every
// export range rendered into its own range file by the run's mode, audited,
// and reduced to the selected streams where the range files carry a video the
// selection leaves out.

#include <optional>
#include <string>
#include <utility>

#include "media/copy/mkv_export.h"
#include "media/range/range_export.h"
#include "media/range/timed_range_copy.h"
#include "media/range/timed_range_expectation.h"
#include "media/export/edit_export_checks.h"
#include "media/export/edit_export_report.h"
#include "media/export/edit_export_run.h"
#include "media/export/export_fade_timing.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "core/loose_json_readers.h"
#include "platform/files.h"

namespace veltrane::media {

namespace {

// The complete copy may become the output as it stands, so it keeps its checksums.
core::StepOutcome export_complete_copy(const std::string& source, const std::string& output) {
  return export_mkv_outcome(source, output, WrittenFile::delivered);
}

WholeFileExport& whole_file_export() {
  static WholeFileExport copy = export_complete_copy;
  return copy;
}

bool report_passed(std::string_view report) { return core::report_status_is(report, "PASSED"); }

// The frames of a passed range that its export copied as packets: all of a
// keyframe copy's or a packet-copy range's, the copied middle of a smart
// render, none of a transcode's.
std::optional<FrameRange> copied_frames(EditExportMode mode, FrameRange range, std::string_view report) {
  if (mode == EditExportMode::full_transcode) return std::nullopt;
  if (mode == EditExportMode::keyframe_copy || core::json_string(report, "render_mode") == "packet-copy") return range;
  if (core::json_string(report, "render_mode") != "smart-render") return std::nullopt;
  const std::int64_t first = core::json_int(report, "copied_first_frame", -1);
  const std::int64_t end = core::json_int(report, "copied_end_frame", -1);
  if (first < 0 || end <= first) return std::nullopt;
  return FrameRange{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(end)};
}

}  // namespace

void replace_whole_file_export_for_testing(WholeFileExport replacement) {
  whole_file_export() = replacement ? std::move(replacement) : WholeFileExport(export_complete_copy);
}

std::string render_complete_source(EditExportRun& run) {
  run.report("Copying and validating complete source", 5, 1, 1);
  const std::filesystem::path copy = run.temporaries.reserve(run.output, "complete", 0, ".mkv");
  if (copy.empty()) return run.fail("complete-source export failed", R"({"error":"no temporary could be reserved"})");
  std::string export_report;
  std::string initial_report;
  if (run.streams.empty()) {
    // The whole-file copy refuses an existing output: the reservation is given
    // up right before it, unless the name is no longer the empty file reserved.
    core::StepOutcome outcome;
    if (!run.temporaries.release_reservation(copy)) {
      outcome = core::failed_step("prepare", "the reserved temporary was replaced", 0,
                                  R"({"error":"the reserved temporary was replaced"})");
      run.temporaries.forget(copy);
    } else {
      outcome = whole_file_export()(run.input, copy.string());
      // Refused because the name exists again: another process took it after
      // the release. That file is not ours.
      if (outcome.failed() && outcome.phase == "prepare") run.temporaries.forget(copy);
    }
    export_report = core::to_json(outcome);
    if (outcome.failed() && outcome.phase != "prepare" && recoverable_copy_timestamp_failure(outcome)) {
      initial_report = export_report;
      remove_file(copy);
      export_report = export_mkv_range(run.input, copy.string(), 0, run.request.frame_count, {}, {},
                                       VideoFadeRange{}, false);
    }
  } else {
    export_report = export_mkv_selected_streams(run.input, copy.string(), run.streams);
  }
  if (!report_passed(export_report)) {
    const std::string detail =
        initial_report.empty() ? export_report : complete_source_failure_detail(initial_report, export_report);
    return run.fail("complete-source export failed", detail);
  }
  return finish_edit_export(run, copy, [&](const PassedEditExport& passed) {
    return complete_source_passed_report(passed, export_report, initial_report);
  });
}

namespace {

// The time window of a range copied packet by packet into its range file, the
// audit taking its source side from the packets the copy read; the file is
// linked in under the range file's name only when the audit passed. The
// reservation is given up right before: linked onto a free name, the copy is
// not flushed to disk ahead of its time, as moving it over the reserved file
// would make the file system do. A name taken after the release is someone
// else's file: it is left alone and the range fails.
std::string copy_keyframe_range(EditExportRun& run, const std::filesystem::path& range_file, FrameRange range) {
  ffmpeg::MuxedOutput muxed;
  if (run.range_files() == WrittenFile::work_piece) muxed.leave_out_checksums();
  TimedRangeExpectation expected;
  const core::StepOutcome copy = copy_mkv_timed_range_to_work(run.input, range_file.string(), muxed, range.first,
                                                              range.second, {}, run.streams, false, false, &expected);
  core::StepOutcome validation = validation_not_run();
  if (!copy.failed()) {
    if (const FinishedWorkFile finished = run.finished_range_file()) finished(muxed.work_path());
    validation = validate_mkv_timed_range_with(run.input, muxed.work_path().string(), range.first, range.second, {},
                                               run.streams, false, false, &expected);
    if (validation.passed() && muxed.publish_released(run.temporaries.release_for(range_file)) < 0) {
      run.temporaries.forget(range_file);
      validation = core::error_step("the copied range could not be moved onto its range file");
    }
  }
  return keyframe_copy_range_report(copy, validation);
}

}  // namespace

std::string render_export_ranges(EditExportRun& run) {
  run.pictures_planned = true;
  const ExportFadeTiming timing = export_fade_timing(run.probed, run.input, run.request.frame_count, run.export_ranges,
                                                     run.video.fade_in_seconds, run.video.fade_out_seconds);
  if (!timing.error.empty()) return run.fail(timing.error);
  RangeProgress progress = make_range_progress(run.request.progress, run.video.progress, run.export_ranges);
  for (std::uint64_t i = 0; i < run.export_ranges.size(); ++i) {
    const FrameRange range = run.export_ranges[i];
    begin_range_progress(progress, i);
    report_range_progress(progress, "Processing retained scene", 0);
    const std::filesystem::path range_file = run.temporaries.reserve(run.output, "range", i + 1, ".mkv");
    if (range_file.empty()) return run.fail("kept-range export failed", R"({"error":"no temporary could be reserved"})");
    std::string range_report;
    switch (run.mode) {
      case EditExportMode::smart_render:
      case EditExportMode::smart_compatible: {
        const ExportProgress fraction = [&progress](std::string_view text, double done) {
          report_range_fraction(progress, std::string(text).c_str(), done);
        };
        // The reservation is given up right before the passed range is linked
        // in, as for the keyframe copy. Asked for it and failed, the range
        // file's name is free or someone else's: it leaves the list.
        range_report = export_mkv_range(run.input, range_file.string(), range.first, range.second, fraction,
                                        run.streams, timing.fades[i], run.mode == EditExportMode::smart_compatible,
                                        run.finished_range_file(), run.temporaries.release_for(range_file),
                                        run.range_files());
        if (!report_passed(range_report)) run.temporaries.forget_if_released(range_file);
        break;
      }
      case EditExportMode::keyframe_copy:
        range_report = copy_keyframe_range(run, range_file, range);
        break;
      case EditExportMode::full_transcode:
        range_report = transcode_export_range(run, progress, timing, range_file, range, i);
        break;
    }
    if (!report_passed(range_report)) return run.fail("kept-range export failed", range_report);
    if (const std::optional<FrameRange> copied = copied_frames(run.mode, range, range_report)) {
      run.copied_ranges.push_back(*copied);
    }
    finish_range_progress(progress);
    report_range_progress(progress, "Retained scene verified", 0);
    run.segment_reports.push_back(range_report);
    if (run.primary_video_added) {
      const std::filesystem::path streams_file = run.temporaries.reserve(run.output, "streams", i + 1, ".mkv");
      const std::string selection =
          streams_file.empty() ? std::string(R"({"error":"no temporary could be reserved"})")
                               : export_mkv_selected_streams(range_file.string(), streams_file.string(),
                                                             run.range_file_streams);
      run.segment_reports.push_back(selection);
      if (!report_passed(selection)) return run.fail("stream selection failed");
      run.join_inputs.push_back(streams_file);
    } else {
      run.join_inputs.push_back(range_file);
    }
  }
  return join_and_finish(run);
}

}  // namespace veltrane::media
