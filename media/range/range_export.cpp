#include "media/range/range_export.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include "core/paths.h"
#include "media/range/cut_point_analysis.h"
#include "media/copy/delivered_picture_times.h"
#include "media/copy/export_navigation.h"
#include "media/index/frame_count_check.h"
#include "media/index/navigation_export.h"
#include "media/range/range_smart_render.h"
#include "media/range/timed_range_copy.h"
#include "media/range/timed_range_expectation.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/reordered_avi.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "platform/files.h"

namespace veltrane::media::range {
namespace {

constexpr std::string_view kSmartRenderNeeded = "one or both edit boundaries require smart rendering";

RangeExportReport packet_copy_report(std::uint64_t first_frame, std::uint64_t end_frame, bool passed) {
  RangeExportReport report;
  report.status = passed ? core::StepStatus::passed : core::StepStatus::failed_validation;
  report.first_frame = first_frame;
  report.end_frame = end_frame;
  report.render_mode = RangeRenderMode::packet_copy;
  return report;
}

// The test hook that stands for a disk filling up while the export writes: the
// bytes go to a work file beside the output, never over what stands there.
std::optional<RangeExportReport> simulated_full_disk(const std::string& output) {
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
  RangeExportReport report = range_export_failure("", "simulated full disk");
  report.failure = RangeFailureDetail::simulated_full_disk;
  report.partial_removed = removed;
  return report;
}

std::vector<MkvBoundaryProbe> boundary_probes(const RangeAttemptRequest& request) {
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
// when the audit passed. Empty when the copy itself failed: `copy_step` then
// holds it for the smart render's report.
std::optional<RangeExportReport> copy_range_packets(const RangeAttemptRequest& request,
                                                    copy::ExportProgressReporter& reporter,
                                                    core::StepOutcome& copy_step, const FinishedWorkFile& finished) {
  const bool repeat_headers = request.fade.enabled;
  const bool recovery = request.attempt.allow_recovery_start;
  ffmpeg::MuxedOutput muxed;
  if (request.written == ffmpeg::WrittenFile::work_piece) muxed.leave_out_checksums();
  // The copy files what its audit must find as it reads the source, so the
  // audit reads only the output.
  TimedRangeExpectation expected;
  const core::StepOutcome copy = copy_mkv_timed_range_to_work(
      request.source.read_path, request.output, muxed, request.first_frame, request.end_frame,
      copy::progress_window(reporter, 0.05, 0.7), request.streams, repeat_headers, recovery, &expected,
      request.audio_end, request.field_coding);
  if (copy.failed()) {
    copy_step = copy;
    return std::nullopt;
  }
  if (finished) finished(muxed.work_path());

  reporter.update("Validating copied scene", 0.8);
  const core::StepOutcome audit = validate_mkv_timed_range_with(
      request.source.read_path, muxed.work_path().string(), request.first_frame, request.end_frame,
      copy::progress_window(reporter, 0.8, 0.19), request.streams, repeat_headers, recovery, &expected,
      request.watch, request.audio_end);
  // A source that changed since the first read also explains a failed audit.
  if (!index::source_unchanged(request.source)) return range_export_failure("source", index::source_change_reason(request.source));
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
SmartRenderEnd run_range_attempt(const RangeAttemptRequest& request, const FinishedWorkFile& finished) {
  copy::ExportProgressReporter reporter(request.progress);
  reporter.update("Analysing cut boundaries", 0.0);
  if (auto full_disk = simulated_full_disk(request.output)) return {std::move(*full_disk)};

  RangeCutFindings findings;
  const auto analysis_start = std::chrono::steady_clock::now();
  findings.analysis = analyze_mkv_boundaries(request.source, request.first_frame, request.end_frame,
                                             boundary_probes(request), request.attempt.allow_recovery_start);
  findings.analysis_ms = elapsed_ms(analysis_start);
  findings.cuts = clean_cuts(findings.analysis, request.first_frame, request.end_frame);

  if (packet_copy_allowed(findings.cuts, request.fade, request.first_frame, request.end_frame)) {
    if (auto report = copy_range_packets(request, reporter, findings.copy_step, finished)) {
      return {std::move(*report)};
    }
  } else {
    findings.copy_step = core::error_step(kSmartRenderNeeded);
  }
  return smart_render_mkv_range(request, findings, reporter);
}

}  // namespace

std::optional<std::string> empty_frame_range_refusal(std::uint64_t first_frame, std::uint64_t end_frame,
                                                     std::string_view what) {
  if (first_frame < end_frame) return std::nullopt;
  const std::string range = "the " + std::string(what) + " from " + std::to_string(first_frame) + " to " +
                            std::to_string(end_frame);
  if (first_frame == end_frame) return range + " is empty: the end frame must lie after the first frame";
  return range + " is reversed: the end frame must lie after the first frame";
}

namespace {

// A picture the source's decoded index found damaged, inside the range: a
// copy would deliver it broken, so the range is refused as an edit keeping it
// is. None without such an index (the damage is only known where one exists).
std::optional<RangeExportReport> damaged_picture_refusal(const index::SourceSession& session, std::uint64_t frames,
                                                         std::uint64_t first_frame, std::uint64_t end_frame,
                                                         const std::vector<std::uint64_t>& streams) {
  std::optional<index::CachedVideoDamage> damage;
  try {
    damage = index::cached_video_damage(session, frames, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!damage) return std::nullopt;
  if (!streams.empty() && std::find(streams.begin(), streams.end(), damage->video_stream) == streams.end()) {
    return std::nullopt;
  }
  const auto hit = std::lower_bound(damage->corrupt_frames.begin(), damage->corrupt_frames.end(), first_frame);
  if (hit == damage->corrupt_frames.end() || *hit >= end_frame) return std::nullopt;
  const std::string number = std::to_string(*hit);
  RangeExportReport refused = range_export_failure(
      "request", "The recording contains a damaged video frame at frame " + number +
                     ". Choose a range without it, or repair the recording before exporting: the worker's "
                     "--raz-recover --input SOURCE --output REPAIRED.ts (H.264 and HEVC transport streams only).");
  refused.detail = "input " + session.path.string() + " holds a damaged video frame at frame " + number +
                   ", which the range keeps; choose a range without it, or repair the recording first "
                   "(--raz-recover, for H.264 and HEVC transport streams)";
  return refused;
}

}  // namespace

RangeExportReport export_mkv_range(const RangeExportRequest& request) {
  const std::string& source = request.source;
  const std::string& output = request.output;
  const std::uint64_t first_frame = request.first_frame;
  const std::uint64_t end_frame = request.end_frame;
  if (const auto refusal = empty_frame_range_refusal(first_frame, end_frame))
    return range_export_failure("request", *refusal);
  // Every write goes to a work file beside the output, so an output naming the
  // source would replace it with a piece of itself: refused before any open.
  if (core::output_names_an_input(output, {source})) {
    RangeExportReport refused = range_export_failure("prepare", "source and output paths must differ");
    refused.detail = core::identical_paths_detail(std::filesystem::u8path(source), std::filesystem::u8path(output));
    return refused;
  }
  // A folder, FIFO or device at the output is refused before the source is read.
  if (!platform::is_replaceable_destination(output)) {
    RangeExportReport refused = range_export_failure("prepare", "output is not a regular file");
    refused.detail = core::unreplaceable_output_detail(std::filesystem::u8path(output));
    return refused;
  }
  // The one open of the source: every step below reads through it.
  std::optional<index::SourceSession> opened;
  if (request.session == nullptr) opened = index::open_source_session(source);
  const index::SourceSession& session = request.session != nullptr ? *request.session : *opened;
  const std::optional<std::uint64_t> frames = index::session_frame_count(session);
  // A source with no picture at all (cut off after its headers) would fail
  // only where its first re-encode opens: refused before any step, in those
  // words, with the sentence naming the file.
  if (!frames) {
    std::optional<std::string> refusal = index::pictureless_source_refusal(session);
    // A file cut short while it was read says nothing of its pictures: the change is the cause.
    if (refusal && !index::source_unchanged(session)) {
      return range_export_failure("source", index::source_change_reason(session));
    }
    if (refusal) {
      RangeExportReport report = range_export_failure("smart-render-segment", "boundary encoder open failed");
      report.detail = std::move(*refusal);
      return report;
    }
  }
  // A range past the source's end would fail only as a re-encode that ran out of pictures.
  if (frames && end_frame > *frames) {
    if (!index::source_unchanged(session)) return range_export_failure("source", index::source_change_reason(session));
    return range_export_failure("request", index::range_past_end_sentence(first_frame, end_frame, *frames));
  }
  if (frames) {
    if (auto refused = damaged_picture_refusal(session, *frames, first_frame, end_frame, request.streams)) {
      return std::move(*refused);
    }
  }
  // A packet copy labels its pictures as the source codes them, which takes a
  // decode of its first pictures: begun now, on a reading of its own, beside
  // the checks and the cut analysis. Under a fade the copy, should it come
  // to one, probes for itself. A caller's probe of the source serves every range.
  std::shared_future<boundary::SourceFieldCoding> field_coding;
  if (request.field_coding != nullptr && request.field_coding->valid()) {
    field_coding = *request.field_coding;
  } else if (!request.fade.enabled) {
    field_coding = std::async(std::launch::async, [read_path = session.read_path] {
      return boundary::probe_source_field_coding(read_path);
    });
  }
  // The source's streams, read once for the refusals below and closed before rendering.
  if (ffmpeg::FormatInputHandle probed; ffmpeg::open_local_input_with_streams(probed, session.read_path) >= 0) {
    if (std::string refusal = ffmpeg::reordered_avi_refusal(probed.get(), session.path); !refusal.empty()) {
      return range_export_failure("request", refusal);
    }
    if (!request.working_copy) {
      if (std::string refusal = ffmpeg::unrecorded_rotation(
              probed.get(), "matroska", &request.streams,
              "--export-range-selected into an .mp4 or .mov output keeps the rotation");
          !refusal.empty()) {
        return range_export_failure("request", refusal);
      }
      // Pictures the delivered file's millisecond cannot keep apart are
      // refused before anything is written, as every other route into it does.
      const int video = copy::delivered_video_stream(probed.get(), request.streams);
      const std::optional<copy::DeliveredPictureTimes> times =
          video >= 0 ? copy::indexed_picture_times(&session, session.read_path, probed.get(), video,
                                                   {{first_frame, end_frame}})
                     : std::nullopt;
      if (times) {
        if (auto refusal = copy::undeliverable_picture_times(*times, video, copy::kConstantRateWayOut,
                                                             {{first_frame, end_frame}})) {
          RangeExportReport refused = range_export_failure("request", copy::kUndeliverablePicturesReason);
          refused.detail = std::move(*refusal);
          return refused;
        }
      }
    }
    if (const auto refusal = second_video_refusal(
            session, probed.get(),
            {first_frame, end_frame, request.streams, request.fade, request.allow_recovery_start, false},
            request.second_video_way_out)) {
      if (!index::source_unchanged(session)) return range_export_failure("source", index::source_change_reason(session));
      return range_export_failure("request", *refusal);
    }
  }
  if (const auto message = copy::validate_export_navigation(session, copy::NavigationExportSelection::delivered_video,
                                                            request.streams)) {
    return range_export_failure("navigation-frame-map", *message);
  }
  // A copied middle that starts at a recovery point and does not decode behind
  // its encoded head leads to the next attempt of the recovery chain, with
  // fresh temporaries and progress; the chain ends without recovery points.
  RangeAttempt attempt{request.allow_recovery_start, 0, 0, false};
  for (;;) {
    const RangeAttemptRequest attempt_request{session,        output,       first_frame, end_frame,
                                              request.progress, request.streams, request.fade, attempt,
                                              request.release,  request.written, request.watch,
                                              request.audio_end, field_coding.valid() ? &field_coding : nullptr,
                                              request.source_pictures, request.source_contexts,
                                              request.audited_reading};
    SmartRenderEnd end = run_range_attempt(attempt_request, request.finished);
    if (!end.retry) return std::move(end.report);
    // The next attempt reads the same file: only an unchanged one is handed over.
    if (!index::source_unchanged(session)) return range_export_failure("source", index::source_change_reason(session));
    attempt = next_recovery_attempt(attempt, end.plan, first_frame);
  }
}

}  // namespace veltrane::media::range
