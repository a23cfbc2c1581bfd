#include "worker/container_export_modes.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json_text.h"
#include "core/report_members.h"
#include "core/paths.h"
#include "media/convert/container_export.h"
#include "media/convert/elementary_demultiplex.h"
#include "media/index/source_session.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/range/range_export.h"
#include "media/range/range_layered_sets.h"
#include "media/copy/delivered_picture_times.h"
#include "media/copy/range_stream_selection.h"
#include "media/probe/stream_inventory.h"
#include "media/workspace/run_work_directory.h"
#include "platform/files.h"
#include "worker/completion_fields.h"
#include "worker/convert_modes.h"
#include "worker/dispatch.h"
#include "worker/export_options.h"
#include "worker/mode_output.h"
#include "worker/option_lists.h"

namespace veltrane::worker {
namespace {

void print_started(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

constexpr const char* range_stage_failed =
    "{\"schema\":\"selected-stream-export-v1\",\"status\":\"FAILED\",\"reason\":\"range stage failed\"}";

// The range stage's report when it refused or failed: {"status":"FAILED","error":reason[,"detail":...]}.
std::string failed_range_stage(const LineCause& cause) {
  std::string text = "{\"status\":\"FAILED\"";
  core::append_string_member(text, "error", cause.reason);
  if (!cause.detail.empty()) core::append_string_member(text, "detail", cause.detail);
  return text + "}";
}

int print_range_selected_line(const std::string& range_report, const std::string& selection_report, bool passed,
                              const std::string& output, const LineCause& cause = {}) {
  std::string line = "{\"schema\":\"worker-range-selected-export-v1\",\"event\":\"completed\",\"status\":\"";
  line += passed ? "PASSED" : "FAILED VALIDATION";
  line += '"';
  // Why it did not pass, on the line itself.
  if (!passed) line += cause_members(cause);
  line += ",\"range_report\":" + range_report;
  line += ",\"selection_report\":" + selection_report;
  line += export_completion_fields(passed, core::normalized_file_path(output), nullptr);
  line += "}";
  return print_mode_text(line, passed);
}

}  // namespace

int run_demultiplex(const ModeOptions& options) {
  const std::string& output = options.text("--output");
  return print_started_and_completed("{\"schema\":\"worker-elementary-demultiplex-v1\",\"event\":", output, [&] {
    return media::convert::demultiplex_elementary_streams(options.text("--input"), output);
  });
}

int run_export(const ModeOptions& options) {
  print_started("{\"schema\":\"worker-export-v1\",\"event\":\"started\",\"phase\":\"prepare\"}\n");
  const std::string& output = options.text("--output");
  const media::convert::ContainerExportReport exported = media::convert::export_media(
      options.text("--input"), output, media::convert::MpegTsMuxOptions{}, verify_completed_output);
  const std::string report = to_json(exported);
  const bool passed = exported.passed();
  const bool failed_validation = exported.status == core::StepStatus::failed_validation;
  // The Matroska copy names the phase it ended in; the other routes do not.
  std::string phase =
      exported.route == media::convert::ContainerExportRoute::matroska ? exported.copy.phase : std::string();
  if (passed) {
    phase = verify_completed_output ? "validated" : "completed";
  } else if (failed_validation) {
    phase = "validation";
  } else if (phase.empty()) {
    phase = "export";
  }
  std::string line = "{\"schema\":\"worker-export-v1\",\"event\":\"completed\",\"phase\":\"" +
                     core::json_escape(phase) + "\",\"status\":\"";
  line += passed ? "PASSED" : failed_validation ? "FAILED VALIDATION" : "FAILED";
  line += '"' + cause_members(line_cause(exported));
  line += ",\"report\":" + report;
  line += export_completion_fields(passed, core::normalized_file_path(output), nullptr);
  line += "}";
  return print_mode_text(line, passed);
}

int run_export_selected(const ModeOptions& options) {
  std::vector<std::uint64_t> streams;
  try {
    append_unsigned_list(options.text("--streams"), streams);
  } catch (const std::exception&) {
    return exit_invalid_request;
  }
  const std::string& output = options.text("--output");
  return print_started_and_completed("{\"schema\":\"worker-selected-stream-export-v1\",\"event\":", output, [&] {
    return media::convert::export_media_selected_streams(options.text("--input"), output, streams,
                                                         media::convert::MpegTsMuxOptions{}, verify_completed_output);
  });
}

int run_export_range_selected(const ModeOptions& options) {
  refuse_empty_frame_range(options);
  std::vector<std::uint64_t> requested;
  try {
    append_unsigned_list(options.text("--streams"), requested);
  } catch (const std::exception&) {
    return exit_invalid_request;
  }
  const std::string& input = options.text("--input");
  const std::string& output = options.text("--output");
  // The stage compares only its own two files: an output (or a stage, removed
  // first) naming the source would replace it with the range. Refused before
  // anything is opened or removed.
  const std::filesystem::path source = std::filesystem::u8path(input);
  if (core::output_names_an_input(std::filesystem::u8path(output), {source})) {
    const LineCause cause{"source and output paths must differ",
                          core::identical_paths_detail(source, std::filesystem::u8path(output))};
    return print_range_selected_line(failed_range_stage(cause), range_stage_failed, false, output, cause);
  }
  // A folder, FIFO or device at the output is refused before the range is rendered.
  if (!platform::is_replaceable_destination(std::filesystem::u8path(output))) {
    const LineCause cause{"output is not a regular file",
                          core::unreplaceable_output_detail(std::filesystem::u8path(output))};
    return print_range_selected_line(failed_range_stage(cause), range_stage_failed, false, output, cause);
  }
  // In the run's registered work directory, which a killed run leaves to the next sweep.
  media::workspace::RunWorkDirectory work(std::filesystem::u8path(output), source);
  const std::filesystem::path stage = work.place(std::filesystem::u8path(output + ".veltrane-selected-stage.mkv"));
  if (core::output_names_an_input(stage, {source})) {
    const LineCause cause{"source and output paths must differ", core::identical_paths_detail(source, stage)};
    return print_range_selected_line(failed_range_stage(cause), range_stage_failed, false, output, cause);
  }
  std::error_code ignored;
  std::filesystem::remove(stage, ignored);

  // Where the requested streams stand in the range stage: what the selection
  // stage picks from it.
  // The one open of the source, from before the first read of it: the range
  // stage reads that file and fails when it changed since.
  const media::index::SourceSession session = media::index::open_source_session(source);
  const std::optional<std::vector<std::uint64_t>> positions =
      media::copy::range_delivery_streams(session.read_path, requested);
  const bool unchanged = media::index::source_unchanged(session);
  LineCause cause{unchanged ? "Invalid selected range streams" : media::index::source_change_reason(session), {}};
  if (!positions && unchanged) {
    // A source that does not open lists no stream: say so rather than blame the list.
    cause.detail = media::probe::media_input_failure(source);
    if (!cause.detail.empty()) cause.reason = "input open failed";
  }
  std::string range_report = failed_range_stage(cause);
  // A listed stream the output's container cannot carry is refused before the range is rendered.
  if (positions && unchanged) {
    if (const auto uncarried = media::convert::uncarried_working_copy_stream(session.read_path, output, requested,
                                                                             media::convert::MpegTsMuxOptions{})) {
      const LineCause cause{*uncarried, {}};
      return print_range_selected_line(failed_range_stage(cause), range_stage_failed, false, output, cause);
    }
  }
  // The stage keeps milliseconds; the source's index keeps the range's own
  // times. Pictures a millisecond cannot keep apart are refused before the
  // stage is written.
  std::optional<media::copy::DeliveredPictureTimes> picture_times;
  if (positions && unchanged) {
    const FrameBounds range = read_frame_range(options);
    int video = -1;
    picture_times = media::copy::indexed_picture_times(&session, session.read_path, requested,
                                                       {{range.first, range.end}}, &video);
    if (picture_times) {
      if (const auto refusal = media::copy::undeliverable_picture_times(
              *picture_times, video, media::copy::kConstantRateWayOut, {{range.first, range.end}})) {
        std::string refused = "{\"status\":\"FAILED\"";
        core::append_string_member(refused, "reason", media::copy::kUndeliverablePicturesReason);
        core::append_string_member(refused, "detail", *refusal);
        return print_range_selected_line(refused + "}", range_stage_failed, false, output,
                                         {media::copy::kUndeliverablePicturesReason, *refusal});
      }
    }
  }
  // HEVC with a further layer's parameter sets cannot go into MP4 or MOV beside
  // re-encoded pictures: refused before the range is rendered.
  if (positions && unchanged &&
      media::convert::is_apple_container(media::convert::output_container_for_path(output))) {
    const FrameBounds range = read_frame_range(options);
    media::ffmpeg::FormatInputHandle probed;
    if (media::ffmpeg::open_local_input_with_streams(probed, session.read_path) >= 0) {
      if (const auto refusal = media::range::layered_parameter_sets_refusal(
              session, probed.get(), requested, {{range.first, range.end, requested}},
              "--export-edits with --mode keyframe (its pictures as they are) or --mode full (every one "
              "re-encoded) delivers the range")) {
        const LineCause cause{media::index::source_unchanged(session) ? *refusal
                                                                       : media::index::source_change_reason(session),
                              {}};
        return print_range_selected_line(failed_range_stage(cause), range_stage_failed, false, output, cause);
      }
    }
  }
  bool range_passed = false;
  if (positions) {
    const FrameBounds range = read_frame_range(options);
    const std::u8string stage_name = stage.u8string();
    const media::range::RangeExportReport exported =
        media::range::export_mkv_range({.source = input,
                                        .output = std::string(stage_name.begin(), stage_name.end()),
                                        .first_frame = range.first,
                                        .end_frame = range.end,
                                        .streams = requested,
                                        .working_copy = true,
                                        .second_video_way_out = [](const std::string& kept) {
                                          return kept.empty() ? kept : "--streams " + kept + " leaves it out";
                                        },
                                        .session = &session});
    range_passed = exported.passed();
    range_report = to_json(exported);
    cause = line_cause(exported);
  }
  std::string selection_report = range_stage_failed;
  bool selection_passed = false;
  if (range_passed) {
    const std::u8string stage_name = stage.u8string();
    const media::convert::ContainerExportReport selection = media::convert::export_media_selected_streams(
        std::string(stage_name.begin(), stage_name.end()), output, *positions, media::convert::MpegTsMuxOptions{},
        true, picture_times ? &*picture_times : nullptr);
    selection_report = to_json(selection);
    selection_passed = selection.passed();
    cause = line_cause(selection);
  }
  // The selection's writers leave nothing at the output when they fail, so
  // only the stage is this run's to remove.
  std::filesystem::remove(stage, ignored);
  return print_range_selected_line(range_report, selection_report, selection_passed, output, cause);
}

}  // namespace veltrane::worker
