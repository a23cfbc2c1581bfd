/*
 * Runs the picture-size scan and filter: each mode parses its numbers, calls the staging code,
 * prints the report and takes the exit code from its passed flag. The filter receives
 * dimension_filter_export as a callback, so the staging code supplies the frame ranges to remove
 * and the edit export writes the file.
 */
#include "worker/dimension_modes.h"

#include <string>
#include <utility>
#include <vector>

#include "core/strict_numbers.h"
#include "media/export/edit_export.h"
#include "media/staging/video_dimensions.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

core::StepOutcome dimension_filter_export(const media::index::SourceSession& source, const std::string& output,
                                          std::uint64_t frame_count,
                                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& removed) {
  // The session is lent by address, so the source has to stay open until the export returns.
  // validate is fixed to true and does not follow --verify-output.
  return media::exporting::export_mkv_edits({.output = output,
                                             .frame_count = frame_count,
                                             .removed = removed,
                                             .validate = true,
                                             .session = &source});
}

int run_raz_dimensions(const ModeOptions& options) {
  // Parsed before the scan, so a malformed number ends the run before the input is read.
  const double sample_seconds = core::checked_double(options.text("--sample-seconds"));
  const media::staging::DimensionScanReport report =
      media::staging::scan_video_dimensions(options.text("--input"), sample_seconds);
  return print_mode_text(to_json(report), report.passed);
}

int run_raz_filter(const ModeOptions& options) {
  const int height = core::checked_int(options.text("--height"));
  const int width = core::checked_int(options.text("--width"));
  const media::staging::DimensionFilterReport report = media::staging::filter_video_dimensions(
      options.text("--input"), options.text("--output"), width, height, dimension_filter_export);
  return print_mode_text(to_json(report), report.passed);
}

}  // namespace veltrane::worker
