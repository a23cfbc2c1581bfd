#pragma once
// The "edit-export-v1" report: one JSON object on one line without white space,
// a FAILED object or a PASSED object in one of three forms, with the per-range
// reports and the fixed texts the edit export embeds. Embedded reports are
// inserted as their producers returned them. Internal to the edit export.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/step_outcome.h"
#include "media/range/range_export_report.h"
#include "media/export/edit_export_mode.h"
#include "media/export/edit_ranges.h"

namespace veltrane::media::exporting {

// Stand-in for the join report when there is one range.
inline constexpr std::string_view single_range_join_report = R"({"schema":"media-joiner-v1","status":"PASSED","inputs":1})";
// Stand-in for a validation not run because the step before it failed.
inline constexpr std::string_view validation_not_run_report = R"({"status":"FAILED VALIDATION"})";
// Stand-in for the mux report of a transcoded range whose encode failed.
inline constexpr std::string_view encode_stage_failed_report = R"({"error":"encode stage failed"})";

// A rendering step's result as the run keeps it until its report is written:
// a range export's value, or the outcome of any other step.
using RenderedStep = std::variant<core::StepOutcome, range::RangeExportReport>;
bool step_passed(const RenderedStep& step);
std::string to_json(const RenderedStep& step);

// The two stand-ins as the outcomes of steps that did not run.
core::StepOutcome validation_not_run();
core::StepOutcome encode_stage_failed();

// [{"first_frame":..,"end_frame_exclusive":..},...]; "[]" when empty.
std::string range_array(const std::vector<FrameRange>& ranges);
// [n,n,...]; "[]" when empty.
std::string stream_array(const std::vector<std::uint64_t>& streams);

// The failed export: its FAILED object as the report, and the values a line
// prints at its top: `reason`, and as the detail the sentence `cause` or,
// without one, `reason`, which is then the whole sentence. In the object,
// `reason` is plain text, escaped there; `cause`, when not empty, is the
// sentence saying why the step `reason` names failed, written right after it;
// `detail`, when not empty, is a JSON value inserted unchanged.
core::StepOutcome failure_report(std::string_view reason, const std::vector<FrameRange>& removed,
                           const std::vector<FrameRange>& kept, const std::vector<std::uint64_t>& streams,
                           std::string_view detail = {}, std::string_view cause = {});

// What every PASSED form after a rendered export shares.
struct PassedEditExport {
  EditExportMode mode = EditExportMode::smart_render;  // the effective mode
  std::uint64_t frame_count = 0;
  std::vector<FrameRange> removed_ranges;         // normalised
  std::vector<FrameRange> requested_kept_ranges;  // before keyframe alignment
  std::vector<FrameRange> export_ranges;          // what was rendered
  std::vector<std::uint64_t> selected_streams;    // after subtitle staging
  std::int64_t audio_offset_ms = 0;
  bool lossless_timing_preparation = false;       // the legacy-timing stage changed the input
  std::optional<std::string> audio_shift_report;  // when the shift ran
  std::string audio_profile_report;               // left out when empty
  std::string container_report;                   // left out when empty
};

// How the kept ranges were rendered: `side_by_side` at once, or one after
// another for the reason `serial_cause` gives (empty: nothing held them back
// but their count or the caller's bound).
struct RangeRendering {
  std::uint64_t side_by_side = 1;
  std::string serial_cause;
};

// The PASSED object after the ranges were rendered and joined.
std::string per_range_passed_report(const PassedEditExport& result, const std::vector<RenderedStep>& segments,
                                    std::string_view join_report, const RangeRendering& rendering = {});

// The PASSED object after a copy of the complete source; `recovered_copy_failure`
// is the failed first attempt when a second one passed, else empty.
std::string complete_source_passed_report(const PassedEditExport& result, std::string_view export_report,
                                          std::string_view recovered_copy_failure = {});

// The PASSED object of a broadcast complete copy.
std::string broadcast_copy_passed_report(std::uint64_t frame_count, std::string_view container_report);

// The segment report of one keyframe-copy range; PASSED when its validation
// passed. The steps' report texts are embedded, their outcomes kept as its parts.
core::StepOutcome keyframe_copy_range_report(const core::StepOutcome& copy, const core::StepOutcome& validation);

// The segment report of one transcoded range; PASSED when both validations
// passed. The steps' report texts are embedded, their outcomes kept as its parts.
core::StepOutcome full_transcode_range_report(const core::StepOutcome& encode, const core::StepOutcome& mux,
                                        const core::StepOutcome& boundary_validation,
                                        const core::StepOutcome& stream_validation);

// The failure detail of a complete-source copy whose two attempts both failed.
std::string complete_source_failure_detail(std::string_view initial_export_report, std::string_view fallback_report);

}  // namespace veltrane::media::exporting
