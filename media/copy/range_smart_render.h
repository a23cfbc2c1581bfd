#pragma once
// The smart-render road of a range export (internal to media/copy): the
// pictures next to an unclean cut are re-encoded, the middle is copied, the
// pieces are joined, muxed with the other streams and audited.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/boundary/boundary_encode.h"
#include "media/copy/cut_point_analysis.h"
#include "media/copy/export_progress.h"
#include "media/copy/range_export_plan.h"
#include "media/copy/source_guard.h"

namespace veltrane::media {

// What one attempt of a range export was asked for.
struct RangeExportRequest {
  const std::string& source;
  const std::string& output;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  const ExportProgress& progress;
  const std::vector<std::uint64_t>& streams;
  const VideoFadeRange& fade;
  RangeAttempt attempt;
  const SourceGuard& source_guard;  // checked before the output is published
};

// What the attempt learnt before it turned to smart render.
struct RangeCutFindings {
  MkvBoundaryAnalysis analysis;
  CleanCuts cuts;
  std::int64_t analysis_ms = 0;
  // The packet copy's failure, or the fixed text when no copy was tried.
  std::string copy_detail;
};

// Renders the range with re-encoded heads and tails; returns the attempt's
// report, or the report of the retry a failed recovery-point head leads to.
std::string smart_render_mkv_range(const RangeExportRequest& request, const RangeCutFindings& findings,
                                   ExportProgressReporter& reporter);

// "export-range-report-v2" with status "FAILED", its phase and reason.
std::string range_export_failure(std::string_view phase, std::string_view reason);

// Whole milliseconds of the steady clock since `since`, truncated.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace veltrane::media
