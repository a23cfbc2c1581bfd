// The last steps of an edit export: the range files joined into one file, the
// audio shifted by the requested offset, the audio profile applied, and the
// result delivered onto the destination. Each step reads only the file the one
// before it wrote; every temporary goes before the report is returned.

#include "media/convert/media_joiner.h"
#include "media/copy/audio_shift.h"
#include "media/copy/delivered_picture_times.h"
#include "media/copy/source_guard.h"
#include "media/export/delivered_audio_span_report.h"
#include "media/export/delivered_picture_audit_report.h"
#include "media/export/edit_export_delivery.h"
#include "media/export/edit_export_report.h"
#include "media/export/edit_export_run.h"
#include "media/probe/stream_inventory.h"
#include "platform/files.h"

namespace veltrane::media::exporting {

namespace {

// The joined file is Matroska: the join itself failed, and its sentence, or
// its error with FFmpeg's words of a failed write, says why.
std::string join_failure_cause(const convert::JoinerReport& join) {
  if (!join.detail.empty()) return join.detail;
  if (join.packet_failure && !join.packet_failure->ffmpeg_error.empty()) {
    return "the kept ranges could not be joined: " + join.error + ": " + join.packet_failure->ffmpeg_error +
           "; nothing was delivered and the destination is as it was";
  }
  return join.error;
}

}  // namespace

core::StepOutcome join_and_finish(EditExportRun& run) {
  const std::uint64_t scenes = run.export_ranges.size();
  run.report("Joining and validating retained scenes", 91, scenes, scenes);
  const std::filesystem::path joined = run.temporaries.reserve(run.output, "joined", 0, ".mkv");
  if (joined.empty()) return run.fail("single kept segment staging failed");
  std::string join_report(single_range_join_report);
  // A range file ends its audio within half a frame of its pictures as the
  // join would (its window copy decides the frame straddling its end).
  // A range file's last picture lasts the stream's nominal picture duration,
  // which the delivered Matroska file would keep; where the pictures change
  // rate, the join of the one file gives it its own from the source's times.
  const bool own_last_duration = run.delivers_working_file() && run.picture_times &&
                                 !copy::keeps_one_rate(*run.picture_times);
  if (run.join_inputs.size() == 1 && !own_last_duration) {
    // The one range file becomes the joined file by a move in the same folder:
    // the result of a copy without copying the range. It goes onto the freed
    // name rather than over the reserved file, which would make the file system
    // flush the range to disk now; a name taken after the release is someone
    // else's and is left alone.
    if (!run.temporaries.release_reservation(joined) ||
        !platform::move_to_free_name(run.join_inputs.front(), joined)) {
      run.temporaries.forget(joined);
      return run.fail("single kept segment staging failed");
    }
  } else {
    std::vector<std::string> inputs;
    for (const auto& input : run.join_inputs) inputs.push_back(input.string());
    // The joined file is read back only where nothing after the join reads
    // it again: a Matroska output without chapters takes it as it stands.
    // That reading also serves the delivered audits, which otherwise read
    // the same file whole once more.
    const bool read_back = run.request.validate && run.delivers_working_file();
    // As for the range files: the joined file takes the freed name, and a
    // failed join whose release was asked for leaves that name off the list.
    // Any other delivery rewrites the joined file, which then needs no checksums.
    const ffmpeg::WrittenFile written =
        run.delivers_working_file() ? ffmpeg::WrittenFile::delivered : ffmpeg::WrittenFile::work_piece;
    const convert::MediaJoinReport joined_report =
        convert::join_media_files(inputs, joined.string(), {}, read_back, run.temporaries.release_for(joined), written,
                                  run.audio_runs_to_source_end(),
                                  read_back ? run.read_back.watch() : ffmpeg::PacketWatch{},
                                  run.join_inputs.size() == run.picture_spans_us.size() ? run.picture_spans_us
                                                                                         : std::vector<std::int64_t>{},
                                  run.picture_times ? &*run.picture_times : nullptr);
    join_report = to_json(joined_report);
    if (!joined_report.passed()) {
      run.temporaries.forget_if_released(joined);
      return run.fail("kept segment join failed", join_report, join_failure_cause(joined_report.join));
    }
    // The range files are spent: beside the destination there is now the
    // joined file alone. They stay listed; removing a missing name is no error.
    for (const auto& input : run.join_inputs) remove_file(input);
  }
  return finish_edit_export(run, joined, [&run, &join_report](const PassedEditExport& passed) {
    return per_range_passed_report(passed, run.segments, join_report, run.range_rendering);
  });
}

core::StepOutcome finish_edit_export(EditExportRun& run, std::filesystem::path current,
                               const std::function<std::string(const PassedEditExport&)>& passed_report) {
  PassedEditExport passed{run.mode,
                          run.request.frame_count,
                          run.removed,
                          run.requested_kept,
                          run.export_ranges,
                          run.streams,
                          run.request.audio_offset_ms,
                          run.lossless_timing_preparation,
                          {},
                          {},
                          {}};
  // A file without audio is delivered unshifted.
  if (run.request.audio_offset_ms != 0 && probe::primary_audio_track(current)) {
    const std::filesystem::path shifted = run.temporaries.reserve(run.output, "audio-shift", 0, ".mkv");
    if (shifted.empty()) return run.fail("audio synchronization adjustment failed");
    const core::StepOutcome shift =
        copy::shift_mkv_audio_timestamps_outcome(current.string(), shifted.string(), run.request.audio_offset_ms);
    if (!shift.passed()) return run.fail("audio synchronization adjustment failed");
    passed.audio_shift_report = core::to_json(shift);
    current = shifted;
  }
  if (!apply_audio_profile(run, std::filesystem::path(current), current, passed.audio_profile_report)) {
    return run.fail("audio profile transform failed", passed.audio_profile_report);
  }
  // The source's reads are over (the teletext delivery holds the source for
  // its own): one cut short or replaced since the export opened it fails the
  // export before anything reaches the destination.
  if (!source_still_unchanged(run)) return run.fail(source_change_reason(run));
  DeliveredAudits audits;
  std::string cause;
  if (!deliver_final_output(run, current, passed.container_report, audits, cause)) {
    // The teletext delivery and the audits read the source again.
    if (!source_still_unchanged(run)) return run.fail(source_change_reason(run));
    if (audits.pictures && !audits.pictures->passed) {
      return run.fail("delivered pictures differ from the edit", to_json(*audits.pictures),
                      picture_audit_failure_cause(*audits.pictures));
    }
    if (audits.audio_span && !audits.audio_span->passed && audits.audio_span->drifted) {
      return run.fail("delivered audio drifts from its video", to_json(*audits.audio_span),
                      audio_span_failure_cause(*audits.audio_span));
    }
    if (audits.audio_span && !audits.audio_span->passed) {
      return run.fail("delivered audio does not end with its video", to_json(*audits.audio_span),
                      audio_span_failure_cause(*audits.audio_span));
    }
    return run.fail("container delivery or destination replacement failed", passed.container_report, cause);
  }
  run.temporaries.remove_temporaries();
  run.temporaries.clear();
  run.passed = true;
  return core::finished_step(true, passed_report(passed));
}

}  // namespace veltrane::media::exporting
