#include "media/range/range_export.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/json_text.h"
#include "core/paths.h"
#include "media/range/cut_point_analysis.h"
#include "media/copy/export_navigation.h"
#include "media/range/range_smart_render.h"
#include "media/range/timed_range_copy.h"
#include "media/range/timed_range_expectation.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "platform/files.h"

namespace veltrane::media {
namespace {

constexpr std::string_view kSchema = "{\"schema\":\"export-range-report-v2\"";
constexpr std::string_view kSmartRenderNeeded = "{\"error\":\"one or both edit boundaries require smart rendering\"}";

core::StepOutcome packet_copy_report(std::uint64_t first_frame, std::uint64_t end_frame, bool passed) {
  std::string text(kSchema);
  text += passed ? ",\"status\":\"PASSED\"" : ",\"status\":\"FAILED VALIDATION\"";
  text += ",\"first_frame\":";
  core::append_json_unsigned(text, first_frame);
  text += ",\"end_frame\":";
  core::append_json_unsigned(text, end_frame);
  text += ",\"render_mode\":\"packet-copy\",\"validation\":";
  text += passed ? "\"range-packet-audit-passed\"}" : "\"range-packet-audit-failed\"}";
  return core::finished_step(passed, std::move(text));
}

// The test hook that stands for a disk filling up while the export writes: the
// bytes go to a work file beside the output, never over what stands there.
std::optional<core::StepOutcome> simulated_full_disk(const std::string& output) {
  const char* hook = std::getenv("VELTRANE_TEST_FULL_DISK");
  if (hook == nullptr || std::string_view(hook) != "1") return std::nullopt;
  bool removed = false;
  if (auto work = platform::WorkFile::create(platform::unique_sibling(output, "veltrane-partial"))) {
    work->write("partial-export");
    const std::filesystem::path path = work->path();
    work->discard();
    std::error_code error;
    removed = !std::filesystem::exists(std::filesystem::symlink_status(path, error));
  }
  std::string text = "{\"schema\":\"export-range-report-v1\",\"status\":\"FAILED\",\"validation\":\"simulated-full-disk\","
                     "\"partial_removed\":";
  core::append_json_bool(text, removed);
  return core::failed_step("", "simulated full disk", 0, text + "}");
}

std::vector<MkvBoundaryProbe> boundary_probes(const RangeExportRequest& request) {
  std::vector<MkvBoundaryProbe> probes;
  if (request.fade.enabled) {
    probes.push_back({request.fade.fade_in_end_frame, true});
    probes.push_back({request.fade.fade_out_start_frame, false});
  }
  if (request.first_frame < request.attempt.recovery_head_frame) {
    probes.push_back({request.attempt.recovery_head_frame - 1, true});
  }
  return probes;
}

// Copies the window into a work file, audits it and moves it onto the output
// when the audit passed. Empty when the copy itself failed: `copy_text` then
// holds its error for the smart render.
std::optional<core::StepOutcome> copy_range_packets(const RangeExportRequest& request,
                                                    ExportProgressReporter& reporter, std::string& copy_text,
                                                    const FinishedWorkFile& finished) {
  const bool repeat_headers = request.fade.enabled;
  const bool recovery = request.attempt.allow_recovery_start;
  ffmpeg::MuxedOutput muxed;
  if (request.written == WrittenFile::work_piece) muxed.leave_out_checksums();
  // The copy files what its audit must find as it reads the source, so the
  // audit reads only the output.
  TimedRangeExpectation expected;
  const core::StepOutcome copy = copy_mkv_timed_range_to_work(
      request.source.read_path, request.output, muxed, request.first_frame, request.end_frame,
      progress_window(reporter, 0.05, 0.7), request.streams, repeat_headers, recovery, &expected);
  copy_text = core::to_json(copy);
  if (copy.failed()) return std::nullopt;
  if (finished) finished(muxed.work_path());

  reporter.update("Validating copied scene", 0.8);
  const core::StepOutcome audit = validate_mkv_timed_range_with(
      request.source.read_path, muxed.work_path().string(), request.first_frame, request.end_frame,
      progress_window(reporter, 0.8, 0.19), request.streams, repeat_headers, recovery, &expected);
  // A source that changed since the first read also explains a failed audit.
  if (!source_unchanged(request.source)) return range_export_failure("source", kSourceChanged);
  const bool passed = audit.passed();
  // A copy that failed its audit never replaces the output: the work file goes.
  if (!passed) return packet_copy_report(request.first_frame, request.end_frame, false);
  if (muxed.publish_released(request.release) < 0) {
    return range_export_failure("promote", "the finished export could not be moved to the output path");
  }
  reporter.update("Scene audit passed", 1.0);
  return packet_copy_report(request.first_frame, request.end_frame, true);
}

// One attempt with the recovery-point settings of `request.attempt`: the packet
// copy when both cuts allow it, else the smart render.
SmartRenderEnd run_range_attempt(const RangeExportRequest& request, const FinishedWorkFile& finished) {
  ExportProgressReporter reporter(request.progress);
  reporter.update("Analysing cut boundaries", 0.0);
  if (auto full_disk = simulated_full_disk(request.output)) return {std::move(*full_disk)};

  RangeCutFindings findings;
  const auto analysis_start = std::chrono::steady_clock::now();
  findings.analysis = analyze_mkv_boundaries(request.source, request.first_frame, request.end_frame,
                                             boundary_probes(request), request.attempt.allow_recovery_start);
  findings.analysis_ms = elapsed_ms(analysis_start);
  findings.cuts = clean_cuts(findings.analysis, request.first_frame, request.end_frame);

  if (packet_copy_allowed(findings.cuts, request.fade, request.first_frame, request.end_frame)) {
    if (auto report = copy_range_packets(request, reporter, findings.copy_detail, finished)) {
      return {std::move(*report)};
    }
  } else {
    findings.copy_detail = kSmartRenderNeeded;
  }
  return smart_render_mkv_range(request, findings, reporter);
}

}  // namespace

std::string export_mkv_range(const std::string& source, const std::string& output, std::uint64_t first_frame,
                             std::uint64_t end_frame, const ExportProgress& progress,
                             const std::vector<std::uint64_t>& streams, const VideoFadeRange& fade,
                             bool allow_recovery_start, const FinishedWorkFile& finished,
                             const platform::ReleaseReservation& release, WrittenFile written) {
  return core::to_json(export_mkv_range_outcome(source, output, first_frame, end_frame, progress, streams, fade,
                                                allow_recovery_start, finished, release, written));
}

std::optional<std::string> empty_frame_range_refusal(std::uint64_t first_frame, std::uint64_t end_frame) {
  if (first_frame < end_frame) return std::nullopt;
  const std::string range = "the frame range from " + std::to_string(first_frame) + " to " +
                            std::to_string(end_frame);
  if (first_frame == end_frame) return range + " is empty: the end frame must lie after the first frame";
  return range + " is reversed: the end frame must lie after the first frame";
}

core::StepOutcome export_mkv_range_outcome(const std::string& source, const std::string& output,
                                           std::uint64_t first_frame, std::uint64_t end_frame,
                                           const ExportProgress& progress, const std::vector<std::uint64_t>& streams,
                                           const VideoFadeRange& fade, bool allow_recovery_start,
                                           const FinishedWorkFile& finished, const platform::ReleaseReservation& release,
                                           WrittenFile written) {
  if (const auto refusal = empty_frame_range_refusal(first_frame, end_frame))
    return range_export_failure("request", *refusal);
  // Every write goes to a work file beside the output, so an output naming the
  // source would replace it with a piece of itself: refused before any open.
  if (core::output_names_an_input(output, {source})) {
    return range_export_failure("prepare", "source and output paths must differ");
  }
  // A folder, FIFO or device at the output is refused before the source is read.
  if (!platform::is_replaceable_destination(output)) return range_export_failure("prepare", "output is not a regular file");
  // The one open of the source: every step below reads through it.
  const SourceSession session = open_source_session(source);
  if (const auto message = validate_export_navigation(session, NavigationExportSelection::delivered_video, streams)) {
    return range_export_failure("navigation-frame-map", *message);
  }
  // A copied middle that starts at a recovery point and does not decode behind
  // its encoded head leads to the next attempt of the recovery chain, with
  // fresh temporaries and progress; the chain ends without recovery points.
  RangeAttempt attempt{allow_recovery_start, 0, 0, false};
  for (;;) {
    const RangeExportRequest request{session,  output,  first_frame, end_frame, progress,
                                     streams,  fade,    attempt,     release,   written};
    SmartRenderEnd end = run_range_attempt(request, finished);
    if (!end.retry) return std::move(end.outcome);
    // The next attempt reads the same file: only an unchanged one is handed over.
    if (!source_unchanged(session)) return range_export_failure("source", kSourceChanged);
    attempt = next_recovery_attempt(attempt, end.plan, first_frame);
  }
}

}  // namespace veltrane::media
