// Rendering of an edit export: the complete source copied once, or every
// export range rendered into its own range file by the run's mode, audited,
// and reduced to the selected streams where the range files carry a video the
// selection leaves out.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "media/boundary/boundary_codec_sizing.h"
#include "media/copy/delivered_picture_times.h"
#include "media/copy/mkv_export.h"
#include "media/copy/source_guard.h"
#include "media/copy/window_times.h"
#include "media/range/range_export.h"
#include "media/range/timed_range_copy.h"
#include "media/range/timed_range_expectation.h"
#include "media/export/delivered_picture_audit.h"
#include "media/export/edit_export_checks.h"
#include "media/export/edit_export_report.h"
#include "media/export/edit_export_run.h"
#include "media/export/export_fade_timing.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/source_session.h"
#include "media/transcode/picture_count.h"
#include "platform/files.h"
#include "platform/process.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
}

namespace veltrane::media::exporting {

namespace {

// The first failed step, `outcome` or one it was made of, that carries FFmpeg's
// code of its failure (-1 stands for none there); null when none does.
const core::StepOutcome* failed_step_with_code(const core::StepOutcome& outcome) {
  if (outcome.passed()) return nullptr;
  if (outcome.ffmpeg_error < -1) return &outcome;
  for (const core::StepOutcome& part : outcome.parts) {
    if (const core::StepOutcome* found = failed_step_with_code(part)) return found;
  }
  return nullptr;
}

// The sentence saying why the kept range's rendering failed: the range's own
// sentence, or its failed step with FFmpeg's words and, for a full or
// read-only file system, the way out. Empty when no step says more than the
// range's reason.
std::string kept_range_failure_cause(const RenderedStep& step, FrameRange range) {
  const core::StepOutcome* failed = nullptr;
  if (const auto* report = std::get_if<range::RangeExportReport>(&step)) {
    if (report->failure == range::RangeFailureDetail::reason && !report->detail.empty()) return report->detail;
    for (const core::StepOutcome& part : report->steps) {
      if ((failed = failed_step_with_code(part)) != nullptr) break;
    }
    if (failed == nullptr) failed = failed_step_with_code(report->copy_step);
  } else {
    failed = failed_step_with_code(std::get<core::StepOutcome>(step));
  }
  if (failed == nullptr) return {};
  const int code = failed->ffmpeg_error;
  std::string cause = "the kept frames " + std::to_string(range.first) + " to " + std::to_string(range.second) +
                      " could not be rendered: " + (failed->reason.empty() ? "" : failed->reason + ": ") +
                      ffmpeg::error_text(code);
  if (code == AVERROR(ENOSPC) || code == AVERROR(EDQUOT)) {
    cause += "; free space where the output is written, or write it elsewhere";
  } else if (code == AVERROR(EROFS)) {
    cause += "; the output's folder is on a read-only file system: write the output elsewhere";
  }
  return cause;
}

// The complete copy may become the output as it stands, so it keeps its checksums.
core::StepOutcome export_complete_copy(const std::string& source, const std::string& output) {
  return copy::export_mkv_outcome(source, output, ffmpeg::WrittenFile::delivered);
}

WholeFileExport& whole_file_export() {
  static WholeFileExport copy = export_complete_copy;
  return copy;
}

// The frames of a passed range that its export copied as packets: all of a
// keyframe copy's or a packet-copy range's, the copied middle of a smart
// render, none of a transcode's.
std::optional<FrameRange> copied_frames(EditExportMode mode, FrameRange range, const RenderedStep& rendered) {
  if (mode == EditExportMode::full_transcode) return std::nullopt;
  if (mode == EditExportMode::keyframe_copy) return range;
  const auto* report = std::get_if<range::RangeExportReport>(&rendered);
  if (report == nullptr) return std::nullopt;
  if (report->render_mode == range::RangeRenderMode::packet_copy) return range;
  if (report->render_mode != range::RangeRenderMode::smart_render) return std::nullopt;
  if (report->copied_end_frame <= report->copied_first_frame) return std::nullopt;
  return FrameRange{report->copied_first_frame, report->copied_end_frame};
}

// Where each export range's pictures end, found before anything is rendered
// by the one window rule the range writers cut with (copy::determine_range),
// so that the join, which places each range file by its span, and the
// delivered audio's audit, which ends the audio with the last picture, expect
// what the writers make. A range's span runs from its first picture to the
// next source picture (at the source's end, past its last picture's own
// duration), 0 where the window is unknown. New pictures (a rate
// conversion, one picture per field) last what they were made to last, and
// the frame-rate filter ends them at the output picture nearest to the end of
// the kept source time, where the audio ends.
void plan_kept_picture_times(EditExportRun& run) {
  run.picture_spans_us.clear();
  run.kept_end = {};
  if (run.export_ranges.empty()) return;
  run.kept_end.source_end = run.audio_runs_to_source_end();
  run.kept_end.converted_audio_streams = audio_profile_converted_streams(run);
  if (transcode::converted_frame_rate(run.video)) {
    run.kept_end.converted_slack_us = transcode::converted_picture_us(run.video) / 2;
    return;
  }
  ffmpeg::FormatInputHandle input;
  if (!copy::open_source(run.input, input)) return;
  const auto window_us = [&](std::uint64_t first, std::uint64_t end) -> std::int64_t {
    copy::TimedRange window;
    const bool found =
        end > first && copy::determine_range(run.input, input.get(), first, end, window, false, false);
    return found ? window.end_us - window.start_us : 0;
  };
  // Ranges whose pictures are made anew (one per field) are placed by their own pictures.
  if (!transcode::transcode_changes_picture_count(run.video)) {
    for (const FrameRange& range : run.export_ranges) {
      run.picture_spans_us.push_back(window_us(range.first, range.second));
    }
  }
  const std::uint64_t end = run.export_ranges.back().second;
  if (end > 0) run.kept_end.last_picture_us = window_us(end - 1, end);
  // The last kept picture's second field ends with it.
  if (transcode::picture_per_field(run.video)) run.kept_end.delivered_pictures = 2;
}

}  // namespace

std::string plan_delivered_picture_times(EditExportRun& run, const std::vector<FrameRange>& ranges) {
  run.picture_times.reset();
  // New pictures (a rate conversion, one per field) have no source picture's
  // time; a staged copy's times are its own.
  const index::SourceSession* session = session_of_input(run);
  if (session == nullptr || transcode::transcode_changes_picture_count(run.video)) return {};
  const int video = run.delivered_video_stream();
  if (video < 0 || ffmpeg::is_attached_picture(run.probed.streams()->streams[video])) return {};
  run.picture_times = copy::indexed_picture_times(session, run.input, run.probed.streams(), video, ranges);
  if (!run.picture_times) return {};
  if (std::optional<std::string> refusal = copy::undeliverable_picture_times(
          *run.picture_times, video, "deliver them at a constant rate instead (--mode full with --video-frame-rate)", ranges)) {
    run.picture_times.reset();
    return *refusal;
  }
  return {};
}

void replace_whole_file_export_for_testing(WholeFileExport replacement) {
  whole_file_export() = replacement ? std::move(replacement) : WholeFileExport(export_complete_copy);
}

core::StepOutcome render_complete_source(EditExportRun& run) {
  if (std::string refusal = plan_delivered_picture_times(run, {{0, run.request.frame_count}}); !refusal.empty()) {
    return run.fail(copy::kUndeliverablePicturesReason, {}, refusal);
  }
  run.report("Copying and validating complete source", 5, 1, 1);
  const std::filesystem::path copy = run.temporaries.reserve(run.output, "complete", 0, ".mkv");
  if (copy.empty()) {
    return run.fail("complete-source export failed", R"({"error":"no temporary could be reserved"})",
                    run.temporaries.reservation_failure());
  }
  RenderedStep exported;
  std::optional<core::StepOutcome> initial;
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
    if (outcome.failed() && outcome.phase != "prepare" && recoverable_copy_timestamp_failure(outcome)) {
      initial = std::move(outcome);
      remove_file(copy);
      exported = range::export_mkv_range(
          {.source = run.input,
           .output = copy.string(),
           .first_frame = 0,
           .end_frame = run.request.frame_count,
           .working_copy = true,
           .session = session_of_input(run)});
    } else {
      exported = std::move(outcome);
    }
  } else {
    exported = copy::export_mkv_selected_streams_outcome(run.input, copy.string(), run.streams);
  }
  const std::string export_report = to_json(exported);
  const std::string initial_report = initial ? core::to_json(*initial) : std::string();
  if (!step_passed(exported)) {
    const std::string detail =
        initial_report.empty() ? export_report : complete_source_failure_detail(initial_report, export_report);
    return run.fail("complete-source export failed", detail);
  }
  return finish_edit_export(run, copy, [&](const PassedEditExport& passed) {
    return complete_source_passed_report(passed, export_report, initial_report);
  });
}

namespace {

// The field coding probed early, of this input only: a staged input is probed by the copy.
const std::shared_future<boundary::SourceFieldCoding>* probed_field_coding(const EditExportRun& run) {
  return run.field_coding.valid() && run.field_coding_of == run.input ? &run.field_coding : nullptr;
}

// The time window of a range copied packet by packet into its range file, the
// audit taking its source side from the packets the copy read; the file is
// linked in under the range file's name only when the audit passed. The
// reservation is given up right before: linked onto a free name, the copy is
// not flushed to disk ahead of its time, as moving it over the reserved file
// would make the file system do. A name taken after the release is someone
// else's file: it is left alone and the range fails.
core::StepOutcome copy_keyframe_range(EditExportRun& run, const std::filesystem::path& range_file, FrameRange range) {
  ffmpeg::MuxedOutput muxed;
  if (run.range_files() == ffmpeg::WrittenFile::work_piece) muxed.leave_out_checksums();
  range::TimedRangeExpectation expected;
  const core::StepOutcome copy = range::copy_mkv_timed_range_to_work(
      run.input, range_file.string(), muxed, range.first, range.second, {}, run.streams, false, false, &expected,
      run.range_audio_end(range), probed_field_coding(run));
  core::StepOutcome validation = validation_not_run();
  if (!copy.failed()) {
    if (const range::FinishedWorkFile finished = run.finished_range_file()) finished(muxed.work_path());
    validation = range::validate_mkv_timed_range_with(run.input, muxed.work_path().string(), range.first, range.second,
                                                      {}, run.streams, false, false, &expected,
                                                      run.range_file_watch(), run.range_audio_end(range));
    if (validation.passed() && muxed.publish_released(run.temporaries.release_for(range_file)) < 0) {
      run.temporaries.forget(range_file);
      validation = core::error_step("the copied range could not be moved onto its range file");
    }
  }
  return keyframe_copy_range_report(copy, validation);
}

}  // namespace

namespace {

// What the rendering of the kept ranges may hold at once, beside the run's
// own state, the join and the index, within 1 GiB.
constexpr std::uint64_t kRangeMemoryBudget = 768ull << 20;
// A keyframe copy holds packets, not pictures.
constexpr std::uint64_t kCopiedRangeMemory = 48ull << 20;
// A rendered range's own state beside its pictures: demuxers, muxers, packet queues.
constexpr std::uint64_t kRenderedRangeBase = 64ull << 20;
// Pictures a rendered range holds beside its codecs' threads: the edge
// encode's look-ahead and reordering, the audits' reference pictures.
constexpr std::uint64_t kPicturesInFlight = 16;
// Pictures each decoder thread holds (frame threads of the edge decode and
// the audits), and each encoder thread (libx264 takes one and a half a core).
constexpr std::uint64_t kPicturesPerDecoderThread = 4;
constexpr std::uint64_t kPicturesPerEncoderThread = 3;

// Bytes of one decoded picture of the delivered video; a 1080p 4:2:0 picture where unknown.
std::uint64_t picture_bytes(const EditExportRun& run) {
  constexpr std::uint64_t kFallback = 1920ull * 1080 * 3 / 2;
  const AVFormatContext* input = run.probed.streams();
  const int video = run.delivered_video_stream();
  if (input == nullptr || video < 0) return kFallback;
  const AVCodecParameters* parameters = input->streams[video]->codecpar;
  const int bytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(parameters->format), parameters->width,
                                             parameters->height, 1);
  return bytes > 0 ? static_cast<std::uint64_t>(bytes) : kFallback;
}

// The memory one range's rendering holds when its decoders spread over
// `decoder_threads` and its encoder over its share of the `cores`.
std::uint64_t range_memory_estimate(const EditExportRun& run, unsigned decoder_threads, unsigned cores) {
  if (run.mode == EditExportMode::keyframe_copy) return kCopiedRangeMemory;
  const std::uint64_t pictures = kPicturesInFlight + kPicturesPerDecoderThread * decoder_threads +
                                 kPicturesPerEncoderThread * (boundary::encoder_cores(cores) * 3 / 2);
  return kRenderedRangeBase + picture_bytes(run) * pictures;
}

// How many kept ranges render side by side: no more than the usable cores,
// the ranges, the caller's bound, and what the memory budget holds; one where
// the source cannot be read by several readers at once, or a read hook
// watches the reads in their order.
RangeRendering plan_range_rendering(const EditExportRun& run) {
  RangeRendering plan;
  const std::uint64_t count = run.export_ranges.size();
  if (count <= 1 || ffmpeg::input_read_hook_set()) return plan;
  std::error_code error;
  if (!std::filesystem::is_regular_file(run.input, error)) {
    plan.serial_cause = "the source can be read only once, so its ranges were rendered one after another";
    return plan;
  }
  const std::uint32_t bound = run.request.side_by_side_ranges;
  const unsigned cores = platform::usable_cores();
  std::uint64_t workers = std::min<std::uint64_t>(count, bound > 0 ? bound : cores);
  while (workers > 1 &&
         workers * range_memory_estimate(run, std::max(1u, cores / static_cast<unsigned>(workers)), cores) >
             kRangeMemoryBudget) {
    --workers;
  }
  plan.side_by_side = workers;
  if (workers > 1 || bound == 1) return plan;
  plan.serial_cause = cores <= 1 ? "one core is usable, so the ranges were rendered one after another"
                                 : "two ranges side by side would hold more than 1 GiB of pictures, so the "
                                   "ranges were rendered one after another";
  return plan;
}

// Kept ranges rendered by `workers` threads, each on its own opens of the
// source and its own range file, taken in range order. With one worker each
// range is rendered on the caller's thread when it is taken, as one loop
// would. Ranges not begun when the pool ends are never begun; those begun
// are finished first.
class RangePool {
 public:
  using Render = std::function<RenderedStep(std::uint64_t index)>;

  RangePool(std::uint64_t count, std::uint64_t workers, Render render)
      : render_(std::move(render)), results_(count), failures_(count) {
    if (workers <= 1) return;
    for (std::uint64_t w = 0; w < std::min(workers, count); ++w) threads_.emplace_back([this] { work(); });
  }
  RangePool(const RangePool&) = delete;
  RangePool& operator=(const RangePool&) = delete;
  ~RangePool() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    for (std::thread& thread : threads_) thread.join();
  }

  RenderedStep take(std::uint64_t index) {
    if (threads_.empty()) return render_(index);
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return results_[index].has_value() || failures_[index] != nullptr; });
    if (failures_[index]) std::rethrow_exception(failures_[index]);
    return std::move(*results_[index]);
  }

 private:
  void work() {
    for (;;) {
      std::uint64_t index = 0;
      {
        const std::lock_guard lock(mutex_);
        if (stopped_ || next_ >= results_.size()) return;
        index = next_++;
      }
      std::optional<RenderedStep> result;
      std::exception_ptr failure;
      try {
        // The codecs opened meanwhile share the cores with the other ranges'.
        const platform::CoreShare share;
        result = render_(index);
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard lock(mutex_);
      results_[index] = std::move(result);
      failures_[index] = failure;
      ready_.notify_all();
    }
  }

  Render render_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<RenderedStep>> results_;
  std::vector<std::exception_ptr> failures_;
  std::uint64_t next_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// One kept range into its reserved range file by the run's mode. Reads the
// run and touches only its guarded temporaries and source picture record, so
// ranges may render side by side.
RenderedStep render_kept_range(EditExportRun& run, RangeProgress progress, const ExportFadeTiming& timing,
                               const std::filesystem::path& range_file, std::uint64_t i) {
  const FrameRange range = run.export_ranges[i];
  switch (run.mode) {
    case EditExportMode::smart_render:
    case EditExportMode::smart_compatible: {
      const copy::ExportProgress fraction = [&progress](std::string_view text, double done) {
        report_range_fraction(progress, std::string(text).c_str(), done);
      };
      // The reservation is given up right before the passed range is linked
      // in, as for the keyframe copy. Asked for it and failed, the range
      // file's name is free or someone else's: it leaves the list.
      range::RangeExportReport report =
          range::export_mkv_range({.source = run.input,
                                   .output = range_file.string(),
                                   .first_frame = range.first,
                                   .end_frame = range.second,
                                   .progress = fraction,
                                   .streams = run.streams,
                                   .fade = timing.fades[i],
                                   .allow_recovery_start = run.mode == EditExportMode::smart_compatible,
                                   .finished = run.finished_range_file(),
                                   .watch = run.range_file_watch(),
                                   .release = run.temporaries.release_for(range_file),
                                   .written = run.range_files(),
                                   .working_copy = true,
                                   .second_video_way_out = run.second_video_way_out(),
                                   .session = session_of_input(run),
                                   .audio_end = run.range_audio_end(range),
                                   .field_coding = probed_field_coding(run),
                                   .source_pictures = run.request.validate ? run.source_pictures.recorder()
                                                                           : boundary::SourcePictureSeen{},
                                   .source_contexts = [&run] { return run.decode_contexts(); },
                                   .audited_reading = run.request.validate
                                                          ? index::AuditedReading(
                                                                [&run](std::uint64_t first, index::PlacedDecodeContexts read) {
                                                                  run.source_pictures.keep_audited(first, std::move(read));
                                                                })
                                                          : index::AuditedReading{}});
      if (!report.passed()) run.temporaries.forget_if_released(range_file);
      return report;
    }
    case EditExportMode::keyframe_copy:
      return copy_keyframe_range(run, range_file, range);
    case EditExportMode::full_transcode:
      return transcode_export_range(run, progress, timing, range_file, range, i);
  }
  return core::error_step("unknown export mode");
}

// The source pictures the delivered file's audit will compare, decoded
// beside the join, which reads and writes packets on one core. Not for a
// full transcode, whose every picture the audit decodes in one window, nor
// where new pictures are counted rather than compared.
// The video stream whose pictures the delivered file's audit compares with
// the source's, -1 for none.
int compared_video_stream(const EditExportRun& run) {
  if (!run.request.validate || run.mode == EditExportMode::full_transcode ||
      transcode::transcode_changes_picture_count(run.video))
    return -1;
  const int video = run.delivered_video_stream();
  if (video < 0 || ffmpeg::is_attached_picture(run.probed.streams()->streams[video])) return -1;
  return video;
}

void begin_planned_source_pictures(EditExportRun& run) {
  const int video = compared_video_stream(run);
  if (video < 0) return;
  run.source_pictures.fill_beside(
      std::async(std::launch::async, [source = run.input, video, kept = run.export_ranges, copied = run.copied_ranges,
                                      &recorded = run.source_pictures, &run] {
        record_planned_source_pictures(source, video, kept, copied, recorded,
                                       std::max(1, ffmpeg::decoder_thread_count() - 1), run.decode_contexts());
      }));
}

// The source's decode contexts, read beside the first ranges (a reading of
// its packets, no decode).
void begin_source_decode_contexts(EditExportRun& run) {
  const int video = compared_video_stream(run);
  if (video < 0) return;
  run.source_contexts = std::async(std::launch::async, [source = run.input, video, frames = run.request.frame_count] {
                          return index::read_source_decode_contexts(source, video, frames);
                        }).share();
}

}  // namespace

core::StepOutcome render_export_ranges(EditExportRun& run) {
  run.pictures_planned = true;
  if (std::string refusal = plan_delivered_picture_times(run, run.export_ranges); !refusal.empty()) {
    return run.fail(copy::kUndeliverablePicturesReason, {}, refusal);
  }
  plan_kept_picture_times(run);
  const ExportFadeTiming timing = export_fade_timing(run.probed, run.input, run.request.frame_count, run.export_ranges,
                                                     run.video.fade_in_seconds, run.video.fade_out_seconds);
  if (!timing.error.empty()) return run.fail(timing.error);
  begin_source_decode_contexts(run);
  OrderedRangeProgress progress(make_range_progress(run.request.progress, run.video.progress, run.export_ranges));
  // Every range file is reserved before any range renders, in range order.
  std::vector<std::filesystem::path> range_files;
  for (std::uint64_t i = 0; i < run.export_ranges.size(); ++i) {
    range_files.push_back(run.temporaries.reserve(run.output, "range", i + 1, ".mkv"));
    if (range_files.back().empty()) {
      return run.fail("kept-range export failed", R"({"error":"no temporary could be reserved"})",
                      run.temporaries.reservation_failure());
    }
  }
  run.range_rendering = plan_range_rendering(run);
  if (!run.range_rendering.serial_cause.empty()) {
    run.report("Rendering retained scenes one after another", 2, 0, 0);
  }
  std::optional<RangePool> pool;
  pool.emplace(run.export_ranges.size(), run.range_rendering.side_by_side, [&](std::uint64_t i) {
    return render_kept_range(run, progress.for_range(i), timing, range_files[i], i);
  });
  for (std::uint64_t i = 0; i < run.export_ranges.size(); ++i) {
    const FrameRange range = run.export_ranges[i];
    const std::filesystem::path& range_file = range_files[i];
    progress.begin(i, "Processing retained scene");
    RenderedStep rendered = pool->take(i);
    if (!step_passed(rendered)) {
      // The ranges begun beside it are finished before the run removes their files.
      pool.reset();
      // What failed on a source that changed failed on the change.
      if (!source_still_unchanged(run)) return run.fail(source_change_reason(run), to_json(rendered));
      return run.fail("kept-range export failed", to_json(rendered), kept_range_failure_cause(rendered, range));
    }
    if (const std::optional<FrameRange> copied = copied_frames(run.mode, range, rendered)) {
      run.copied_ranges.push_back(*copied);
    }
    progress.finish(i, "Retained scene verified");
    run.segments.push_back(std::move(rendered));
    if (run.primary_video_added) {
      const std::filesystem::path streams_file = run.temporaries.reserve(run.output, "streams", i + 1, ".mkv");
      core::StepOutcome selection = streams_file.empty()
                                        ? core::error_step(run.temporaries.reservation_failure())
                                        : copy::export_mkv_selected_streams_outcome(
                                              range_file.string(), streams_file.string(), run.range_file_streams);
      const bool selected = selection.passed();
      run.segments.push_back(std::move(selection));
      if (!selected) {
        pool.reset();
        return run.fail("stream selection failed");
      }
      run.join_inputs.push_back(streams_file);
    } else {
      run.join_inputs.push_back(range_file);
    }
  }
  pool.reset();
  begin_planned_source_pictures(run);
  return join_and_finish(run);
}

}  // namespace veltrane::media::exporting
