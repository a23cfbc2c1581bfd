/*
 * Turns a range export's result into one line of JSON. The render mode picks the writer: packet
 * copy and smart render have their own, and a report without a mode is written as a failure.
 * Embedded steps are found by their position in the report's steps, so whoever fills that list
 * must keep the order these writers expect.
 */
#include "media/range/range_export_report.h"

#include <string_view>

#include "core/json_text.h"
#include "core/report_members.h"

namespace veltrane::media::range {
namespace {

// Both heads leave the object open: writers append members that begin with a comma, then the
// closing brace. The schema name stands in each head, so a change of version must touch both.
constexpr std::string_view kSchema = "{\"schema\":\"export-range-report-v2\"";
constexpr std::string_view kFailedHead = "{\"schema\":\"export-range-report-v2\",\"status\":\"FAILED\"";

// The embedded step at `index`; an absent step writes as an empty text.
std::string step_text(const RangeExportReport& report, std::size_t index) {
  return index < report.steps.size() ? core::to_json(report.steps[index]) : std::string();
}

std::string failure_text(const RangeExportReport& report) {
  // Leaves before the common head because this one failure keeps the v1 schema and carries neither
  // phase nor reason.
  if (report.failure == RangeFailureDetail::simulated_full_disk) {
    std::string text =
        "{\"schema\":\"export-range-report-v1\",\"status\":\"FAILED\",\"validation\":\"simulated-full-disk\","
        "\"partial_removed\":";
    core::append_json_bool(text, report.partial_removed);
    return text + "}";
  }
  std::string text(kFailedHead);
  core::append_string_member(text, "phase", report.phase);
  switch (report.failure) {
    case RangeFailureDetail::reason:
      core::append_string_member(text, "reason", report.reason);
      // The reason is written even when empty, while detail appears only when it has text, so
      // readers must not count on that member.
      if (!report.detail.empty()) core::append_string_member(text, "detail", report.detail);
      break;
    case RangeFailureDetail::segment:
      core::append_unsigned_member(text, "segment_first", report.failed_piece.first_frame);
      core::append_unsigned_member(text, "segment_end", report.failed_piece.end_frame);
      core::append_string_member(text, "segment_mode", report.failed_piece.encode ? "encode" : "copy");
      core::append_string_member(text, "detail", step_text(report, 0));
      // Written for every failed segment, even when copy_step was left at its default.
      core::append_string_member(text, "copy_detail", core::to_json(report.copy_step));
      // The failed piece's own sentence, so that the line says why without
      // its embedded report being read.
      if (!report.steps.empty() && !report.steps[0].reason.empty()) {
        core::append_string_member(text, "reason", report.steps[0].reason);
      }
      break;
    case RangeFailureDetail::join:
      core::append_string_member(text, "detail", step_text(report, 0));
      core::append_string_member(text, "join_detail", step_text(report, 1));
      break;
    case RangeFailureDetail::mux:
      core::append_string_member(text, "detail", step_text(report, 0));
      break;
    // Already returned above; named here so that the switch covers each enumerator.
    case RangeFailureDetail::simulated_full_disk:
      break;
  }
  return text + "}";
}

// Uses only the status and the frame range; phase, reason and steps do not reach the text. A
// passed range [10, 60) gives
// {"schema":"export-range-report-v2","status":"PASSED","first_frame":10,"end_frame":60,"render_mode":"packet-copy","validation":"range-packet-audit-passed"}.
std::string packet_copy_text(const RangeExportReport& report) {
  const bool passed = report.passed();
  std::string text(kSchema);
  text += passed ? ",\"status\":\"PASSED\"" : ",\"status\":\"FAILED VALIDATION\"";
  text += ",\"first_frame\":";
  core::append_json_unsigned(text, report.first_frame);
  text += ",\"end_frame\":";
  core::append_json_unsigned(text, report.end_frame);
  text += ",\"render_mode\":\"packet-copy\",\"validation\":";
  // These literals also close the object, so a new member has to be appended before them.
  text += passed ? "\"range-packet-audit-passed\"}" : "\"range-packet-audit-failed\"}";
  return text;
}

// Any status but passed is written as a failed validation, without phase or reason. An export that
// broke off earlier must therefore keep the render mode none, or its cause is lost from the text.
std::string smart_render_text(const RangeExportReport& report) {
  const bool passed = report.passed();
  std::string text(kSchema);
  core::append_string_member(text, "status", passed ? "PASSED" : "FAILED VALIDATION");
  core::append_unsigned_member(text, "first_frame", report.first_frame);
  core::append_unsigned_member(text, "end_frame", report.end_frame);
  core::append_string_member(text, "render_mode", "smart-render");
  core::append_unsigned_member(text, "copied_frames", report.copied_frames);
  core::append_unsigned_member(text, "encoded_frames", report.encoded_frames);
  core::append_unsigned_member(text, "copied_first_frame", report.copied_first_frame);
  core::append_unsigned_member(text, "copied_end_frame", report.copied_end_frame);
  core::append_unsigned_member(text, "recovery_head_retries", report.recovery_head_retries);
  core::append_bool_member(text, "compact_recovery_head", report.compact_recovery_head);
  core::append_string_member(text, "boundary_analysis", report.indexed_edges ? "indexed-edges" : "decoded-fallback");
  core::append_integer_member(text, "analysis_ms", report.analysis_ms);
  core::append_integer_member(text, "encode_ms", report.encode_ms);
  core::append_integer_member(text, "copy_ms", report.copy_ms);
  core::append_integer_member(text, "join_ms", report.join_ms);
  core::append_integer_member(text, "mux_ms", report.mux_ms);
  core::append_integer_member(text, "validation_ms", report.validation_ms);
  core::append_string_member(text, "validation",
                             passed ? "boundary-and-stream-audits-passed" : "boundary-or-stream-audit-failed");
  // Positions 0, 1 and 2 are mux, boundary audit and stream audit. A step missing from the end of
  // the list leaves its member in place with an empty string.
  core::append_string_member(text, "mux_detail", step_text(report, 0));
  core::append_string_member(text, "boundary_validation", step_text(report, 1));
  core::append_string_member(text, "stream_validation", step_text(report, 2));
  return text + "}";
}

}  // namespace

// Relies on the defaults of RangeExportReport: status failed, no render mode and a plain reason,
// which together lead to_json to the failure text. Both views are copied into strings, so the
// arguments need not outlive the call.
RangeExportReport range_export_failure(std::string_view phase, std::string_view reason) {
  RangeExportReport report;
  report.phase = phase;
  report.reason = reason;
  return report;
}

// The mode decides here, not the status: a report marked passed whose mode was left at none would
// still be written as FAILED.
std::string to_json(const RangeExportReport& report) {
  switch (report.render_mode) {
    case RangeRenderMode::packet_copy:
      return packet_copy_text(report);
    case RangeRenderMode::smart_render:
      return smart_render_text(report);
    case RangeRenderMode::none:
      break;
  }
  return failure_text(report);
}

}  // namespace veltrane::media::range
