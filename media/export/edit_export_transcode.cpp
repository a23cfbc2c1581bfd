// One kept range of a full-transcode edit export: every kept picture
// re-encoded into a video file, muxed with the source's other streams of the
// range into the range file, and both halves audited. Without a requested
// transform the boundary encoder matches the source's codec parameters and is
// audited against the source; with one the transcoder draws it (and the fades
// at the range's place on the output timeline) and its own read-back decides.

#include <string>
#include <utility>

#include "media/boundary/boundary_encode.h"
#include "media/boundary/boundary_validation.h"
#include "media/range/boundary_timed_range.h"
#include "media/export/edit_export_report.h"
#include "media/export/edit_export_run.h"
#include "media/transcode/output_format.h"
#include "media/transcode/picture_count.h"
#include "media/transcode/video_range_transcode.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::exporting {

core::StepOutcome transcode_export_range(EditExportRun& run, RangeProgress& progress, const ExportFadeTiming& timing,
                                   const std::filesystem::path& range_file, FrameRange range, std::uint64_t index) {
  const std::uint64_t length = range.second - range.first;
  const std::filesystem::path video_file = run.temporaries.reserve(run.output, "transcoded-video", index + 1, ".mkv");
  const bool transform = transcode::video_transform_requested(run.video);
  // The range's own copy of the options: its place on the output timeline, and
  // the progress of its pictures on the edit's scale.
  transcode::VideoTransformOptions options = run.video;
  options.timeline_offset_seconds = index < timing.offsets_seconds.size() ? timing.offsets_seconds[index] : 0.0;
  if (timing.timeline_duration_seconds) options.timeline_duration_seconds = *timing.timeline_duration_seconds;
  options.progress = [&progress](const char* text, std::uint64_t current, std::uint64_t total) {
    report_transcode_progress(progress, text, current, total);
  };
  core::StepOutcome encode;
  bool encoded = false;
  if (video_file.empty()) {
    encode = core::error_step(run.temporaries.reservation_failure());
  } else if (transform) {
    const transcode::VideoTransformResult transcoded =
        transcode::transcode_mkv_video_range(run.input, video_file.string(), range.first, range.second, options);
    encode = core::finished_step(transcoded.passed(), to_json(transcoded));
    encoded = encode.passed();
  } else {
    encode = boundary::encode_mkv_boundary_outcome(run.input, video_file.string(), range.first, range.second, {},
                                                   boundary::VideoFadeRange{}, false, false);
    encoded = encode.passed();
  }
  report_range_progress(progress, "Muxing retained scene", percent_of(length, 80));
  // New pictures are delivered under the rate they were made at (a requested
  // rate, or twice the source's with one picture per field), so that each
  // lasts its own time, the last one included.
  AVRational converted_rate{0, 1};
  if (transform && transcode::transcode_changes_picture_count(run.video)) {
    const AVFormatContext* source = run.probed.streams();
    const int video = run.delivered_video_stream();
    const AVRational source_rate = source != nullptr && video >= 0 ? source->streams[video]->avg_frame_rate
                                                                   : AVRational{0, 1};
    converted_rate = transcode::output_frame_rate(source_rate, run.video);
  }
  const core::StepOutcome mux =
      encoded ? range::mux_mkv_boundary_timed_range_outcome(run.input, video_file.string(), range_file.string(),
                                                            range.first, range.second, {}, run.streams,
                                                            run.range_audio_end(range), converted_rate)
              : encode_stage_failed();
  const bool muxed = !mux.failed();
  // The validation's own count moves the edit's percent from 85 to 95 of the
  // range, never back.
  options.progress = [&progress](const char* text, std::uint64_t current, std::uint64_t total) {
    report_validation_progress(progress, text, current, total);
  };
  progress.validation_position = percent_of(length, 85);
  report_range_progress(progress, "Validating encoded video", progress.validation_position);
  core::StepOutcome boundary = validation_not_run();
  if (muxed) {
    const std::vector<boundary::ReencodedPictures> reencoded{{0, range.first, length}};
    if (transform) {
      const transcode::VideoValidationReport checked =
          transcode::validate_transcoded_video(range_file.string(), options);
      boundary = core::finished_step(checked.passed(), to_json(checked));
    } else {
      boundary = boundary::validate_mkv_boundary_outcome(run.input, range_file.string(), length, nullptr, &reencoded);
    }
  }
  report_range_progress(progress, "Validating copied streams", percent_of(length, 95));
  const core::StepOutcome streams =
      muxed ? range::validate_mkv_boundary_timed_range_outcome(run.input, video_file.string(), range_file.string(),
                                                               range.first, range.second, {}, run.streams,
                                                               run.range_audio_end(range))
            : validation_not_run();
  return full_transcode_range_report(encode, mux, boundary, streams);
}

}  // namespace veltrane::media::exporting
