#pragma once
// The result of a frame-range export as a value, and its one writer. Callers
// decide on the fields; the text is made only where the report is printed or
// embedded in another report.

#include <cstdint>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/range/range_export_plan.h"

namespace veltrane::media::range {

enum class RangeRenderMode {
  none,          // the export did not finish
  packet_copy,   // both cuts were clean: packets alone made the range
  smart_render,  // the pictures next to an unclean cut were re-encoded
};

// What a failed export holds beyond its phase.
enum class RangeFailureDetail {
  reason,               // a plain reason
  segment,              // a piece of the smart render failed: the piece, its step, the copy's detail
  join,                 // a join of the pieces or its audit failed: the audit, then the join
  mux,                  // the mux of the joined video with the other streams failed
  simulated_full_disk,  // the test hook of a disk filling up
};

struct RangeExportReport {
  core::StepStatus status = core::StepStatus::failed;
  std::string phase;   // where a failure happened
  std::string reason;  // its message
  // With RangeFailureDetail::reason: the sentence naming the file and the
  // cause beside a reason whose words callers match; empty when none.
  std::string detail;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  RangeRenderMode render_mode = RangeRenderMode::none;

  // A smart render's figures. The copied span is [end_frame, end_frame) when
  // nothing was copied.
  std::uint64_t copied_frames = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t copied_first_frame = 0;
  std::uint64_t copied_end_frame = 0;
  std::uint32_t recovery_head_retries = 0;
  bool compact_recovery_head = false;
  bool indexed_edges = false;  // the boundary analysis read the index, not decoded pictures
  std::int64_t analysis_ms = 0;
  std::int64_t encode_ms = 0;
  std::int64_t copy_ms = 0;
  std::int64_t join_ms = 0;
  std::int64_t mux_ms = 0;
  std::int64_t validation_ms = 0;

  RangeFailureDetail failure = RangeFailureDetail::reason;
  RenderPiece failed_piece;  // with RangeFailureDetail::segment
  // With RangeFailureDetail::segment: why the packets alone did not make the range.
  core::StepOutcome copy_step;
  bool partial_removed = false;  // with RangeFailureDetail::simulated_full_disk

  // The steps the report embeds, in order: a finished smart render's mux,
  // boundary audit and stream audit; a failure's step (segment, mux) or its
  // audit and join (join).
  std::vector<core::StepOutcome> steps;

  bool passed() const { return status == core::StepStatus::passed; }
  bool failed() const { return status == core::StepStatus::failed; }
};

// A failed export with its phase and plain reason.
RangeExportReport range_export_failure(std::string_view phase, std::string_view reason);

// "export-range-report-v2" ("export-range-report-v1" for the simulated full disk).
std::string to_json(const RangeExportReport& report);

}  // namespace veltrane::media::range
