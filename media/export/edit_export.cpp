#include "media/export/edit_export.h"

#include <future>
#include <optional>
#include <utility>

#include "core/json_text.h"
#include "core/paths.h"
#include "media/convert/container_export.h"
#include "media/convert/remux_media_container.h"
#include "media/convert/subtitle_staging_remux.h"
#include "media/copy/export_navigation.h"
#include "media/copy/range_stream_selection.h"
#include "media/copy/source_guard.h"
#include "media/export/chapter_mapping.h"
#include "media/export/delivered_stream_check.h"
#include "media/export/edit_export_checks.h"
#include "media/export/edit_export_report.h"
#include "media/export/edit_export_run.h"
#include "media/export/keyframe_ranges.h"
#include "media/export/network_export.h"
#include "media/foundation/ffmpeg/reordered_avi.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/foundation/ffmpeg/stream_timecode.h"
#include "media/index/frame_count_check.h"
#include "media/index/source_session.h"
#include "media/range/range_layered_sets.h"
#include "media/staging/broadcast_edit_input.h"
#include "media/staging/latm_normalized_input.h"
#include "media/staging/legacy_timing_input.h"
#include "media/staging/subtitle_normalized_input.h"
#include "media/transcode/rate_rules.h"
#include "media/transcode/video_rate_source.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::exporting {

core::StepOutcome EditExportRun::fail(std::string_view reason, std::string_view detail, std::string_view cause) {
  temporaries.remove_temporaries();
  return failure_report(reason, removed, export_ranges, streams, detail, cause);
}

int EditExportRun::delivered_video_stream() const {
  const AVFormatContext* input = probed.streams();
  if (input == nullptr) return -1;
  return streams.empty() ? ffmpeg::primary_video_stream(input)
                         : ffmpeg::first_listed_stream_of_type(input, AVMEDIA_TYPE_VIDEO, streams);
}

range::SecondVideoWayOut EditExportRun::second_video_way_out() const {
  if (!request.second_video_way_out) return {};
  const bool keyframe_copy_keeps =
      !fade && !request.video.smart_profile && !transcode::video_full_transcode_requested(request.video);
  return [words = request.second_video_way_out, keyframe_copy_keeps](const std::string& kept) {
    return words(kept, keyframe_copy_keeps);
  };
}

bool source_still_unchanged(const EditExportRun& run) {
  return run.request.session == nullptr || index::source_unchanged(*run.request.session);
}

std::string source_change_reason(const EditExportRun& run) {
  return run.request.session == nullptr ? std::string(copy::kSourceChanged)
                                        : index::source_change_reason(*run.request.session);
}

namespace {

// The smart profile: every limit the source's best video stream already
// meets is dropped from the effective options, and the mode follows what is
// left. The source's depth comes from its pixel format and its rate from the
// stream or its "BPS" tags, so that an HEVC or Matroska source, whose
// parameters state neither, still meets limits it is within. The open with its
// stream information is kept for the checks after staging, which read the same
// file. Empty when the run goes on.
std::optional<core::StepOutcome> apply_smart_profile(EditExportRun& run) {
  const EditExportCall& request = run.request;
  run.probed = probe_source(run.input);
  if (!run.probed.opened) {
    return failure_report("Cannot inspect source for intelligent profile limits", {}, {}, request.selected);
  }
  AVFormatContext* input = run.probed.streams();
  const int best = ffmpeg::best_video_stream(input);
  if (best < 0) return failure_report("Cannot resolve intelligent profile video limits", {}, {}, request.selected);
  run.video = transcode::resolve_smart_profile_limits(transcode::read_video_rate_source(*input->streams[best]).source,
                                                      request.video);
  if (transcode::video_full_transcode_requested(run.video)) {
    run.mode = EditExportMode::full_transcode;
  } else if (request.mode != EditExportMode::smart_compatible) {
    run.mode = EditExportMode::smart_render;
  }
  return std::nullopt;
}

// The sentence of a selected stream the source does not have; empty for
// another refusal of the stage.
std::string missing_stream_sentence(const std::string& input, const staging::BroadcastEditInput& broadcast) {
  if (!broadcast.missing_stream) return {};
  const std::uint64_t count = broadcast.source_streams;
  std::string sentence = "stream " + std::to_string(*broadcast.missing_stream) + " is not in the input " + input +
                         ", which has " + std::to_string(count) + (count == 1 ? " stream" : " streams");
  if (count > 0) sentence += " (numbered 0 to " + std::to_string(count - 1) + ")";
  return sentence + "; select only streams it has, or none to keep them all";
}

// A broadcast recording kept whole: one remux of the selection, teletext
// included, into a new transport stream. A workspace's staging file is
// written in place, keeping the identity the workspace recorded for it. For a
// local destination the copy is a work file that takes the name of a reserved
// temporary once that empty file is given up, then is moved onto the
// destination once the copy passed: a move onto a free name, unlike a rename
// over the reserved file, does not make the file system write the whole copy
// out before it returns.
core::StepOutcome copy_complete_broadcast(EditExportRun& run) {
  const EditExportCall& request = run.request;
  const auto failed = [&](std::string_view report, std::string_view cause = {}) {
    return failure_report("Complete broadcast copy failed", run.removed, run.export_ranges, request.selected, report,
                          cause);
  };
  if (request.direct_delivery) {
    const convert::ContainerRemuxReport remuxed =
        convert::remux_media_container(run.input, *request.direct_delivery, request.ts_options, {}, {}, nullptr, false,
                                       request.validate, &request.selected);
    const std::string report = to_json(remuxed);
    if (!remuxed.passed()) return failed(report, convert::remux_failure_cause(remuxed));
    if (!source_still_unchanged(run)) return failed(copy::source_changed_error().report, source_change_reason(run));
    run.passed = true;
    return core::finished_step(true, broadcast_copy_passed_report(request.frame_count, report));
  }
  const std::filesystem::path temporary =
      temporary_sibling(run.temporaries.place(run.output), "broadcast-complete", 0, ".ts");
  if (temporary.empty()) return failed({});
  const std::optional<platform::FileIdentity> reserved = platform::file_identity(temporary);
  if (!reserved) {
    remove_file(temporary);
    return failed({});
  }
  bool released = false;
  const platform::ReleaseReservation release = [&temporary, &reserved, &released] {
    released = true;
    return release_reserved_sibling(temporary, reserved);
  };
  const convert::ContainerRemuxReport remuxed =
      convert::remux_media_container(run.input, temporary.string(), request.ts_options, {}, {}, nullptr, false,
                                     request.validate, &request.selected, {}, release);
  const std::string report = to_json(remuxed);
  if (!remuxed.passed()) {
    // Once released, the name is no longer this run's: whatever took it stays.
    if (!released) remove_file(temporary);
    // What a read of a changed source made the copy fail on is the change.
    if (!source_still_unchanged(run)) return failed(copy::source_changed_error().report, source_change_reason(run));
    return failed(report, convert::remux_failure_cause(remuxed));
  }
  // The copy read the source to its end: one cut short or replaced since the
  // export opened it is never promoted. After a promotion the temporary's
  // name is free again: only a temporary still standing is removed.
  if (!source_still_unchanged(run)) {
    remove_file(temporary);
    return failed(copy::source_changed_error().report, source_change_reason(run));
  }
  if (!promote_validated_output(temporary, run.output)) {
    remove_file(temporary);
    return failed(report, "the copy could not replace the destination");
  }
  run.passed = true;
  return core::finished_step(true, broadcast_copy_passed_report(request.frame_count, report));
}

// A second video stream beside re-encoded pictures, refused over every export
// range before anything is staged or rendered: each range's own export refuses
// it only once the ranges before it are rendered. Read on the source, with the
// streams as the user numbered them. Empty when the run goes on.
std::optional<core::StepOutcome> refuse_second_video(EditExportRun& run) {
  const EditExportCall& request = run.request;
  const bool full = run.mode == EditExportMode::full_transcode;
  // A keyframe copy and the copy of the complete source carry every video stream.
  if (request.session == nullptr || run.mode == EditExportMode::keyframe_copy ||
      (!full && run.removed.empty() && !run.fade)) {
    return std::nullopt;
  }
  if (!run.probed.opened) run.probed = probe_source(run.input);
  const AVFormatContext* input = run.probed.streams();
  if (range::second_video_stream(input, request.selected) < 0) return std::nullopt;
  // The fades only decide where a smart render re-encodes; a timing the
  // rendering cannot find is its own failure there.
  const ExportFadeTiming timing =
      full ? ExportFadeTiming{}
           : export_fade_timing(run.probed, run.input, request.frame_count, run.export_ranges,
                                run.video.fade_in_seconds, run.video.fade_out_seconds);
  if (!timing.error.empty()) return std::nullopt;
  for (std::size_t i = 0; i < run.export_ranges.size(); ++i) {
    const range::RenderedRangeCheck check{run.export_ranges[i].first,
                                          run.export_ranges[i].second,
                                          request.selected,
                                          i < timing.fades.size() ? timing.fades[i] : boundary::VideoFadeRange{},
                                          run.mode == EditExportMode::smart_compatible,
                                          full};
    if (const auto refusal = range::second_video_refusal(*request.session, input, check, run.second_video_way_out())) {
      if (!source_still_unchanged(run)) return run.fail(source_change_reason(run));
      return run.fail(*refusal);
    }
  }
  return std::nullopt;
}

// HEVC with parameter sets of a further layer, smart-rendered into MP4 or
// MOV: the re-encoded pictures' sets go into sample descriptions of their
// own, which cannot hold the further layer's, and the delivery would refuse
// it only after the whole render. Empty when the run goes on.
std::optional<core::StepOutcome> refuse_layered_parameter_sets(EditExportRun& run) {
  const EditExportCall& request = run.request;
  if (request.session == nullptr || run.mode == EditExportMode::keyframe_copy ||
      run.mode == EditExportMode::full_transcode || (run.removed.empty() && !run.fade) ||
      !convert::is_apple_container(convert::output_container_for_path(request.output))) {
    return std::nullopt;
  }
  if (!run.probed.opened) run.probed = probe_source(run.input);
  const ExportFadeTiming timing = export_fade_timing(run.probed, run.input, request.frame_count, run.export_ranges,
                                                     run.video.fade_in_seconds, run.video.fade_out_seconds);
  if (!timing.error.empty()) return std::nullopt;
  std::vector<range::RenderedRangeCheck> checks;
  for (std::size_t i = 0; i < run.export_ranges.size(); ++i) {
    checks.push_back({run.export_ranges[i].first, run.export_ranges[i].second, request.selected,
                      i < timing.fades.size() ? timing.fades[i] : boundary::VideoFadeRange{},
                      run.mode == EditExportMode::smart_compatible, false});
  }
  const auto refusal = range::layered_parameter_sets_refusal(
      *request.session, run.probed.streams(), request.selected, checks,
      "--mode keyframe copies its pictures as they are, --mode full re-encodes every one");
  if (!refusal) return std::nullopt;
  if (!source_still_unchanged(run)) return run.fail(source_change_reason(run));
  return run.fail(*refusal);
}

// Steps 13 to 17 of the pipeline: the stream check, what alignment left, the
// output's identity, container and chapters. Empty when the run goes on.
std::optional<core::StepOutcome> check_streams_and_output(EditExportRun& run) {
  if (!run.streams.empty()) {
    const AVFormatContext* input = run.probed.streams();
    if (input == nullptr) return run.fail("Cannot inspect selected streams");
    const copy::RangeStreamSelection selection(input, run.streams);
    if (!selection.valid) return run.fail("Invalid selected stream");
    run.range_file_streams = selection.streams;
    run.primary_video_added = selection.primary_video_added;
  }
  if (run.export_ranges.empty()) {
    // Only keyframe alignment leaves nothing: no kept range holds a picture a copy can start from.
    return run.fail("all source frames are cut", {},
                    "--mode keyframe starts each copy at a key picture a decoder can start from, and no kept range "
                    "holds one; --mode smart or --mode full re-encodes from the cut");
  }
  if (core::same_file_path(run.input, run.output.string())) {
    return run.fail("input and output paths are identical", {},
                    core::identical_paths_detail(run.input, run.output));
  }
  run.container = convert::output_container_for_path(run.request.output);
  if (run.container == convert::OutputContainer::unsupported) {
    return run.fail("unsupported output extension", {},
                    convert::unsupported_extension_detail(run.request.output, convert::export_writes));
  }
  // Checked now, not at delivery: a refusal there would come after the whole render.
  if (run.container != convert::OutputContainer::elementary && !convert::records_display_matrix(run.container)) {
    const std::string refusal = ffmpeg::unrecorded_rotation(
        run.probed.streams(), convert::output_container_name(run.container), &run.streams);
    if (!refusal.empty()) return run.fail(core::json_escape(refusal));
  }
  auto chapters = map_chapter_times(run.probed, run.input, run.request.frame_count, run.export_ranges, run.request.chapter_frames);
  if (!chapters) {
    if (!source_still_unchanged(run)) return run.fail(source_change_reason(run));
    return run.fail("chapter timing could not be resolved");
  }
  run.chapters = std::move(*chapters);
  if (const int video = run.delivered_video_stream(); video >= 0) {
    run.timecodes = ffmpeg::delivered_timecodes(run.probed.streams(), run.probed.streams()->streams[video],
                                                run.export_ranges.front().first);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The pipeline on `run`; returns its outcome, passed only with `run.passed` set.
core::StepOutcome run_edit_export(EditExportRun& run) {
  const EditExportCall& request = run.request;
  // The staged inputs outlive the run's rendering and delivery, which read
  // what they hand on.
  std::optional<staging::BroadcastEditInput> broadcast;
  std::optional<staging::LatmNormalizedInput> latm;
  std::optional<staging::SubtitleNormalizedInput> subtitles;
  std::optional<staging::LegacyTimingInput> legacy;
  run.input = request.source;
  run.output = request.output;
  run.streams = request.selected;
  run.temporaries.keep_in_work_directory(run.output, request.input);

  // 1. The output must not be the source.
  if (core::same_file_path(request.input, request.output)) {
    return failure_report("input and output paths are identical", {}, {}, request.selected);
  }
  // 2. The effective options and mode.
  run.video = request.video;
  run.mode = request.mode;
  if (run.video.smart_profile) {
    if (auto refused = apply_smart_profile(run)) return std::move(*refused);
  }
  // 3. Ranges and the fade flag.
  run.removed = normalize_removed_ranges(request.frame_count, request.removed);
  run.requested_kept = kept_ranges_for_edits(request.frame_count, run.removed);
  run.fade = run.video.fade_in_seconds > 0.0 || run.video.fade_out_seconds > 0.0;
  // The copies label their pictures as the source codes them and the edge
  // encodes code theirs alike, which takes a decode of its first pictures:
  // begun now, on a reading of its own, beside the alignment, the staging and
  // the checks, once for every range.
  if (!transcode::video_full_transcode_requested(run.video)) {
    run.field_coding_of = run.input;
    run.field_coding = std::async(std::launch::async, [input = run.input] {
      return boundary::probe_source_field_coding(input);
    });
  }
  // 4. The effective mode and the export ranges.
  if (transcode::video_full_transcode_requested(run.video)) {
    run.mode = EditExportMode::full_transcode;
    run.export_ranges = run.requested_kept;
  } else if (run.fade) {
    if (run.mode == EditExportMode::keyframe_copy) run.mode = EditExportMode::smart_render;
    run.export_ranges = run.requested_kept;
  } else if (run.mode == EditExportMode::keyframe_copy) {
    run.export_ranges = request.session
                            ? keyframe_aligned_ranges(*request.session, request.frame_count, run.requested_kept)
                            : keyframe_aligned_ranges(run.input, request.frame_count, run.requested_kept);
  } else {
    run.export_ranges = run.requested_kept;
  }
  // 5. Nothing to export.
  if (request.frame_count == 0 || run.requested_kept.empty()) {
    return failure_report("source is empty or all frames are cut", run.removed, run.requested_kept, request.selected);
  }
  // 6. A kept frame the caches know to be damaged. The entry checked the
  // same ranges in every mode but the keyframe copy, whose alignment moves them.
  if (request.mode == EditExportMode::keyframe_copy) {
    auto damage = request.session != nullptr
                      ? cached_edit_damage_failure(*request.session, request.frame_count, run.removed,
                                                   run.export_ranges, request.selected)
                      : cached_edit_damage_failure(run.input, request.frame_count, run.removed, run.export_ranges,
                                                   request.selected);
    if (damage) {
      return std::move(*damage);
    }
  }
  if (auto refused = refuse_second_video(run)) return std::move(*refused);
  if (auto refused = refuse_layered_parameter_sets(run)) return std::move(*refused);
  // 7 to 12. The staged-input chain. Its stages look first at the source's
  // streams alone: the one opening with its stream information serves them
  // all, and the checks after them while no stage replaced the source.
  run.report("Preparing source audio", 1, 0, 0);
  if (!run.probed.opened) run.probed = probe_source(run.input);
  const AVFormatContext* probed = run.probed.streams();
  broadcast.emplace(run.input, request.output, request.selected,
                    convert::output_container_for_path(request.output) == convert::OutputContainer::mpegts, probed);
  // A stage that refuses a source changed since the export opened it names the change, not what it met.
  if (!broadcast->error.empty() && !source_still_unchanged(run)) return run.fail(source_change_reason(run));
  if (!broadcast->error.empty()) {
    return failure_report(broadcast->error, run.removed, run.export_ranges, request.selected, {},
                          missing_stream_sentence(request.input, *broadcast));
  }
  run.broadcast = &*broadcast;
  const bool teletext = !broadcast->teletext_streams.empty();
  if (teletext && !run.video.frame_rate.empty() && run.video.frame_rate != "No Change") {
    return failure_report(
        "Teletext editing with frame-rate conversion is unsupported; retain source frame rate or deselect teletext",
        run.removed, run.export_ranges, request.selected);
  }
  if (teletext && run.removed.empty() && run.mode != EditExportMode::full_transcode && !run.fade &&
      request.audio_offset_ms == 0 && !transcode::audio_transform_requested(request.audio)) {
    return copy_complete_broadcast(run);
  }
  // Only the kept ranges' LATM audio is staged when something is cut.
  const std::vector<FrameRange> retained = run.removed.empty() ? std::vector<FrameRange>{} : run.export_ranges;
  latm.emplace(run.input, request.output, broadcast->media_streams, retained, request.frame_count, probed);
  if (!latm->error.empty() && !source_still_unchanged(run)) return run.fail(source_change_reason(run));
  if (!latm->error.empty()) return failure_report(latm->error, {}, {}, request.selected);
  // A staging file is another source, with streams of its own.
  if (latm->effective_path == run.input) {
    subtitles.emplace(latm->effective_path, request.output, latm->streams, convert::remux_for_subtitle_staging, probed);
  } else {
    subtitles.emplace(latm->effective_path, request.output, latm->streams, convert::remux_for_subtitle_staging);
  }
  if (!subtitles->error.empty() && !source_still_unchanged(run)) return run.fail(source_change_reason(run));
  if (!subtitles->error.empty()) {
    return failure_report(subtitles->error, run.removed, run.export_ranges, request.selected);
  }
  run.streams = subtitles->streams;
  const RangeProgress stage_progress = make_range_progress(request.progress, {}, {});
  const staging::LegacyTimingInput::Progress legacy_progress = [&stage_progress](const char* phase) {
    report_stage_text(stage_progress, phase);
  };
  if (subtitles->effective_path == run.input) {
    legacy.emplace(subtitles->effective_path, request.output, request.frame_count, legacy_progress, probed);
  } else {
    legacy.emplace(subtitles->effective_path, request.output, request.frame_count, legacy_progress);
  }
  if (!legacy->error.empty() && !source_still_unchanged(run)) return run.fail(source_change_reason(run));
  if (!legacy->error.empty()) return failure_report(legacy->error, run.removed, run.export_ranges, run.streams);
  run.lossless_timing_preparation = legacy->changed();
  // The checks from here on read the staged file, not the source.
  if (legacy->effective_path != run.input) {
    run.input = legacy->effective_path;
    run.probed = probe_source(run.input);
  }
  // 13 to 17.
  if (auto refused = check_streams_and_output(run)) return std::move(*refused);
  // 18. Rendering.
  if (run.removed.empty() && run.mode != EditExportMode::full_transcode && !run.fade) {
    return render_complete_source(run);
  }
  return render_export_ranges(run);
}

}  // namespace

core::StepOutcome export_mkv_edits_impl(const EditExportCall& request) {
  EditExportRun run(request);
  core::StepOutcome outcome = run_edit_export(run);
  if (outcome.passed() && !run.passed) outcome.status = core::StepStatus::failed;
  return outcome;
}

std::optional<EditOutputRefusal> edit_output_refusal(std::initializer_list<std::filesystem::path> inputs,
                                                     const std::string& output) {
  const std::filesystem::path destination = std::filesystem::u8path(output);
  for (const std::filesystem::path& input : inputs) {
    if (core::same_file_path(input, destination)) {
      return EditOutputRefusal{"input and output paths are identical", core::identical_paths_detail(input, destination)};
    }
  }
  // Checked now, not at delivery: a refusal there would come after the whole render.
  if (!core::is_network_destination(output) && !platform::is_replaceable_destination(output)) {
    return EditOutputRefusal{"output is not a regular file", core::unreplaceable_output_detail(destination)};
  }
  // A container whose muxer would refuse the render's streams at the header.
  if (auto refusal = convert::unwritten_container_refusal(output)) return EditOutputRefusal{std::move(*refusal), {}};
  return std::nullopt;
}

namespace {

// The sentence of a frame count that is not the source's: the file, both
// counts and where the right one is read; empty where the source has no count.
std::string frame_count_cause(const index::SourceSession& session, std::uint64_t given) {
  const std::optional<std::uint64_t> counted = index::session_frame_count(session);
  if (!counted || *counted == given) return {};
  return "input " + session.path.string() + " has " + std::to_string(*counted) + " frames by its index, not the " +
         std::to_string(given) + " given: cuts name frames of this very file; give its count (\"frame_count\" of "
         "--navigation-info) and cuts made for it";
}

core::StepOutcome export_opened_source(const index::SourceSession& session, const EditExportRequest& edit) {
  const std::string input = session.path.string();
  const std::vector<std::uint64_t>& selected = edit.selected;
  if (const auto refused = edit_output_refusal({session.path}, edit.output)) {
    return failure_report(refused->reason, {}, {}, selected, {}, refused->cause);
  }
  EditExportCall request{input,
                         session.read_path,
                         edit.output,
                         edit.frame_count,
                         edit.removed,
                         selected,
                         edit.mode,
                         edit.audio_offset_ms,
                         edit.audio,
                         edit.video,
                         edit.ts_options,
                         edit.chapter_frames,
                         edit.progress,
                         edit.validate,
                         {},
                         &session,
                         edit.finished,
                         edit.second_video_way_out,
                         edit.side_by_side_ranges};
  const auto normalised = normalize_removed_ranges(edit.frame_count, edit.removed);
  const auto kept = kept_ranges_for_edits(edit.frame_count, normalised);
  // Cuts are frame numbers of this source: with another count the export would
  // cut frames that are not there, or drop the last ones without a word. A
  // count of 0 is the pipeline's "nothing to export".
  if (edit.frame_count != 0) {
    if (const auto refused = index::frame_count_refusal(session, edit.frame_count)) {
      // A count read from a source cut short or replaced since it was opened
      // says nothing of the edit: the change is the cause.
      if (!index::source_unchanged(session)) {
        return failure_report(index::source_change_reason(session), normalised, kept, selected);
      }
      return failure_report(*refused, normalised, kept, selected, {}, frame_count_cause(session, edit.frame_count));
    }
  }
  // A stream the output's container cannot carry is refused now, not by the
  // delivery after the whole render.
  if (const auto uncarried = uncarried_delivery_stream(session.read_path, edit)) {
    return failure_report(*uncarried, normalised, kept, selected);
  }
  // An AVI whose pictures are reordered cannot be cut in any mode, nor copied
  // whole with their display times: refused before anything else reads it.
  if (std::string refusal = ffmpeg::reordered_avi_refusal(session.read_path, session.path); !refusal.empty()) {
    return failure_report(refusal, normalised, kept, selected);
  }
  // The keyframe copy's own ranges are checked once aligned (step 6 of the pipeline).
  if (edit.mode != EditExportMode::keyframe_copy) {
    if (auto damage = cached_edit_damage_failure(session, edit.frame_count, normalised, kept, selected)) {
      return std::move(*damage);
    }
  }
  if (edit.progress) edit.progress("Checking source frame mapping", 0, 0, 0);
  if (const auto message =
          copy::validate_export_navigation(session, copy::NavigationExportSelection::delivered_video, selected)) {
    // A source cut short or rewritten since it was opened fails this open as
    // broken: the change is the cause.
    if (!index::source_unchanged(session)) {
      return failure_report(index::source_change_reason(session), {}, {}, selected,
                            R"({"phase":"navigation-frame-map"})");
    }
    return failure_report(*message, {}, {}, selected, R"({"phase":"navigation-frame-map"})");
  }
  if (uses_export_workspace(request)) return export_through_workspace(request);
  return export_mkv_edits_impl(request);
}

}  // namespace

core::StepOutcome export_mkv_edits(const EditExportRequest& request) {
  if (request.session != nullptr) return export_opened_source(*request.session, request);
  if (const auto refused = edit_output_refusal({request.input}, request.output)) {
    return failure_report(refused->reason, {}, {}, request.selected, {}, refused->cause);
  }
  // The one open of the source: every step reads the file this name gave now.
  return export_opened_source(index::open_source_session(request.input), request);
}

}  // namespace veltrane::media::exporting
