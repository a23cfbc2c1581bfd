#pragma once
// The smart-render road of a range export (internal to media/copy): the
// pictures next to an unclean cut are re-encoded, the middle is copied, the
// pieces are joined, muxed with the other streams and audited.

#include <cstdint>
#include <string>
#include <vector>

#include "media/boundary/boundary_encode.h"
#include "media/copy/cut_point_analysis.h"
#include "media/copy/export_progress.h"
#include "media/copy/range_export_plan.h"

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
};

// What the attempt learnt before it turned to smart render.
struct RangeCutFindings {
  MkvBoundaryAnalysis analysis;
  CleanCuts cuts;
  std::int64_t analysis_ms = 0;
  // The packet copy's failure, or the fixed text when no copy was tried.
  std::string copy_detail;
};

// Renders the range with re-encoded heads and tails; returns the attempt's report.
std::string smart_render_mkv_range(const RangeExportRequest& request, const RangeCutFindings& findings,
                                   ExportProgressReporter& reporter);

}  // namespace veltrane::media
