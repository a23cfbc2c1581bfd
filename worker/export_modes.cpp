#include "worker/export_modes.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.h"
#include "media/range/range_export.h"
#include "worker/completion_fields.h"
#include "worker/line_cause.h"
#include "worker/copy_heap.h"
#include "worker/export_options.h"
#include "worker/matroska_output.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

int run_export_range(const ModeOptions& options) {
  const FrameBounds range = read_frame_range(options);
  use_packet_copy_heap();
  const std::string& output = options.text("--output");
  // The copied file is hashed while its audit reads it.
  OutputHashAhead hash;
  const std::optional<std::string> refusal =
      matroska_only_output_refusal(options.text("--input"), output, "--export-range",
                                   "--export-range-selected to deliver the range into another container");
  const media::range::RangeExportReport report =
      refusal ? media::range::range_export_failure("request", *refusal)
              : media::range::export_mkv_range(
                    {.source = options.text("--input"),
                     .output = output,
                     .first_frame = range.first,
                     .end_frame = range.end,
                     .finished = [&hash](const std::filesystem::path& work_file) { hash.start(work_file); },
                     .second_video_way_out = [](const std::string& kept) {
                       return "--export-range-selected with --streams " + kept + " leaves it out";
                     }});
  const bool passed = report.passed();
  LineCause cause = line_cause(report);
  // A piece that failed: which frames of which file, beside its reason.
  if (!cause.reason.empty() && cause.detail.empty() &&
      report.failure == media::range::RangeFailureDetail::segment) {
    cause.detail = "input " + options.text("--input") + ": frames " +
                   std::to_string(report.failed_piece.first_frame) + " to " +
                   std::to_string(report.failed_piece.end_frame) + " of the range could not be " +
                   (report.failed_piece.encode ? "re-encoded" : "copied") + ": " + cause.reason;
  }
  std::string line = "{\"schema\":\"worker-export-range-v1\",\"event\":\"completed\"" + cause_members(cause) +
                     ",\"report\":" + to_json(report);
  line += export_completion_fields(passed, core::normalized_file_path(output), hash);
  line += "}";
  return print_mode_text(line, passed);
}

}  // namespace veltrane::worker
