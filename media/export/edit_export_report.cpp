/*
 * Builds the JSON text that describes how an edit export ended, by appending to strings in a fixed
 * key order rather than through a document tree. Small append helpers write the shared pieces, and
 * the public functions combine them into complete reports for failed, per-range, complete-source
 * and broadcast-copy exports. Two further functions wrap the outcomes of single stages into one
 * outcome per range, whose text can later be embedded among the segment reports. Reports that are
 * already JSON are nested as raw members, while plain text such as a reason or cause is escaped or
 * quoted first.
 */
#include "media/export/edit_export_report.h"

#include <utility>
#include <variant>

#include "core/json_text.h"
#include "core/report_members.h"

namespace veltrane::media::exporting {

namespace {

// Ends right after the status colon, so whatever is appended next must begin with the quoted
// status value.
constexpr std::string_view schema_head = R"({"schema":"edit-export-v1","status":)";

// Ranges are half-open: the pair (0, 100) becomes {"first_frame":0,"end_frame_exclusive":100} and
// covers frames 0 to 99. An empty list still gives [], so the key before it always has a value.
void append_range_array(std::string& out, const std::vector<FrameRange>& ranges) {
  out += '[';
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) out += ',';
    out += R"({"first_frame":)";
    core::append_json_unsigned(out, ranges[i].first);
    out += R"(,"end_frame_exclusive":)";
    core::append_json_unsigned(out, ranges[i].second);
    out += '}';
  }
  out += ']';
}

void append_stream_array(std::string& out, const std::vector<std::uint64_t>& streams) {
  out += '[';
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (i != 0) out += ',';
    core::append_json_unsigned(out, streams[i]);
  }
  out += ']';
}

// Room for the fixed keys and the arrays, so each report is built in one allocation.
std::size_t estimated_size(std::size_t ranges, std::size_t streams, std::size_t embedded) {
  // Each stream gets 21 characters, the 20 digits of the largest 64-bit value plus a comma. A
  // range spends 40 of its 48 on keys, braces and comma, leaving 8 for the digits of both numbers.
  // These are reserves and not limits: longer text makes the string grow and the output stays the
  // same.
  return 512 + ranges * 48 + streams * 21 + embedded;
}

// The keys every rendered PASSED form starts with, up to "selected_streams".
void append_passed_head(std::string& out, const PassedEditExport& result) {
  // Stops after frame_count, because the range members that follow differ between the per-range
  // and complete-source forms. The mode word is written between quotes without escaping, so it
  // must hold no quote, backslash or control character.
  out += schema_head;
  out += R"("PASSED","mode":")";
  out += edit_export_mode_word(result.mode);
  out += R"(","frame_count":)";
  core::append_json_unsigned(out, result.frame_count);
}

void append_passed_tail(std::string& out, const PassedEditExport& result) {
  // This member depends on the report being set, while the next two depend on their text being
  // non-empty. An absent report leaves its key out altogether instead of writing null. The closing
  // brace is written here, so nothing may be appended after the tail.
  if (result.audio_shift_report) core::append_raw_member(out, "audio_shift_report", *result.audio_shift_report);
  if (!result.audio_profile_report.empty()) core::append_raw_member(out, "audio_profile_report", result.audio_profile_report);
  if (!result.container_report.empty()) core::append_raw_member(out, "container_report", result.container_report);
  out += '}';
}

void append_offset_and_timing(std::string& out, const PassedEditExport& result) {
  out += R"(,"audio_offset_ms":)";
  core::append_json_integer(out, result.audio_offset_ms);
  out += R"(,"lossless_timing_preparation":)";
  core::append_json_bool(out, result.lossless_timing_preparation);
}

// Must count the same three reports that append_passed_tail embeds, or the reserve in both callers
// falls short.
std::size_t tail_size(const PassedEditExport& result) {
  return (result.audio_shift_report ? result.audio_shift_report->size() : 0) + result.audio_profile_report.size() +
         result.container_report.size();
}

}  // namespace

std::string range_array(const std::vector<FrameRange>& ranges) {
  std::string out;
  out.reserve(2 + ranges.size() * 48);
  append_range_array(out, ranges);
  return out;
}

std::string stream_array(const std::vector<std::uint64_t>& streams) {
  std::string out;
  out.reserve(2 + streams.size() * 21);
  append_stream_array(out, streams);
  return out;
}

core::StepOutcome failure_report(std::string_view reason, const std::vector<FrameRange>& removed,
                           const std::vector<FrameRange>& kept, const std::vector<std::uint64_t>& streams,
                           std::string_view detail, std::string_view cause) {
  std::string out;
  // Reason and cause are doubled to leave room for escapes, since a quote becomes two characters.
  // The detail is counted once because it is embedded as it stands and must already be valid JSON.
  out.reserve(estimated_size(removed.size() + kept.size(), streams.size(),
                             (reason.size() + cause.size()) * 2 + detail.size()));
  out += schema_head;
  out += R"("FAILED","reason":")";
  core::append_json_escaped(out, reason);
  out += '"';
  if (!cause.empty()) core::append_string_member(out, "cause", cause);
  out += R"(,"removed_ranges":)";
  append_range_array(out, removed);
  out += R"(,"kept_ranges":)";
  append_range_array(out, kept);
  out += R"(,"selected_streams":)";
  append_stream_array(out, streams);
  if (!detail.empty()) core::append_raw_member(out, "detail", detail);
  out += '}';
  core::StepOutcome failed = core::failed_step("", reason, 0, std::move(out));
  // This field takes the cause, or the reason when there is no cause. The detail argument is a
  // different thing and appears only inside the JSON.
  failed.detail = cause.empty() ? std::string(reason) : std::string(cause);
  return failed;
}

std::string per_range_passed_report(const PassedEditExport& result, const std::vector<RenderedStep>& segments,
                                    std::string_view join_report, const RangeRendering& rendering) {
  // Segments are rendered before the output string exists so that their real sizes can go into the
  // reserve; the extra 1 for each is its separating comma.
  std::vector<std::string> segment_reports;
  segment_reports.reserve(segments.size());
  for (const RenderedStep& segment : segments) segment_reports.push_back(to_json(segment));
  std::size_t embedded = join_report.size() + tail_size(result);
  for (const auto& report : segment_reports) embedded += report.size() + 1;
  std::string out;
  out.reserve(estimated_size(
      result.removed_ranges.size() + result.requested_kept_ranges.size() + result.export_ranges.size(),
      result.selected_streams.size(), embedded));
  append_passed_head(out, result);
  out += R"(,"removed_ranges":)";
  append_range_array(out, result.removed_ranges);
  out += R"(,"requested_kept_ranges":)";
  append_range_array(out, result.requested_kept_ranges);
  // kept_ranges carries the ranges used for the export, and requested_kept_ranges what was asked
  // for, so a reader can compare the two where they differ.
  out += R"(,"kept_ranges":)";
  append_range_array(out, result.export_ranges);
  out += R"(,"selected_streams":)";
  append_stream_array(out, result.selected_streams);
  append_offset_and_timing(out, result);
  out += R"(,"segment_reports":[)";
  for (std::size_t i = 0; i < segment_reports.size(); ++i) {
    if (i != 0) out += ',';
    out += segment_reports[i];
  }
  out += ']';
  core::append_raw_member(out, "join_report", join_report);
  out += R"(,"ranges_side_by_side":)" + std::to_string(rendering.side_by_side);
  // The cause is plain text and needs quoting, unlike the embedded reports. The key is left out
  // when there is no cause.
  if (!rendering.serial_cause.empty()) out += R"(,"serial_rendering":)" + core::json_quote(rendering.serial_cause);
  // Only this mode adds the boundary policy and the playback warning; other modes go straight to
  // the tail.
  if (result.mode == EditExportMode::smart_compatible) {
    out += R"(,"h264_boundary_policy":"software-player-recovery-points","playback_warning":"Recovery-point joins )"
           R"(may produce reference-management warnings; strict decoders and hardware players may reject the )"
           R"(output. Check playback around cuts.")";
  }
  append_passed_tail(out, result);
  return out;
}

std::string complete_source_passed_report(const PassedEditExport& result, std::string_view export_report,
                                          std::string_view recovered_copy_failure) {
  std::string out;
  out.reserve(estimated_size(result.export_ranges.size(), result.selected_streams.size(),
                             export_report.size() + recovered_copy_failure.size() + tail_size(result)));
  append_passed_head(out, result);
  // The whole source is exported in this form, so removed_ranges is a constant empty array and
  // result.removed_ranges is not read.
  out += R"(,"removed_ranges":[],"kept_ranges":)";
  append_range_array(out, result.export_ranges);
  out += R"(,"selected_streams":)";
  append_stream_array(out, result.selected_streams);
  append_offset_and_timing(out, result);
  core::append_raw_member(out, "export_report", export_report);
  if (!recovered_copy_failure.empty()) core::append_raw_member(out, "recovered_copy_failure", recovered_copy_failure);
  append_passed_tail(out, result);
  return out;
}

// Shares the schema head with the other passed reports but has no mode, ranges or streams, so
// readers cannot count on those keys whenever the status is PASSED.
std::string broadcast_copy_passed_report(std::uint64_t frame_count, std::string_view container_report) {
  std::string out;
  out.reserve(128 + container_report.size());
  out += schema_head;
  out += R"("PASSED","frame_count":)";
  core::append_json_unsigned(out, frame_count);
  core::append_raw_member(out, "container_report", container_report);
  out += '}';
  return out;
}

// Works for whichever alternative the step holds, so each type in RenderedStep must offer
// passed().
bool step_passed(const RenderedStep& step) {
  return std::visit([](const auto& value) { return value.passed(); }, step);
}

std::string to_json(const RenderedStep& step) {
  if (const auto* range = std::get_if<range::RangeExportReport>(&step)) return to_json(*range);
  // Anything that is not a range report is taken to be a StepOutcome. Another alternative added to
  // the variant would make std::get throw here until it gets its own branch.
  return core::to_json(std::get<core::StepOutcome>(step));
}

// Carries a not-passed result, so using it as the validation of a keyframe copy range gives that
// range the status FAILED VALIDATION.
core::StepOutcome validation_not_run() { return core::finished_step(false, std::string(validation_not_run_report)); }

core::StepOutcome encode_stage_failed() { return core::error_step("encode stage failed"); }

core::StepOutcome keyframe_copy_range_report(const core::StepOutcome& copy, const core::StepOutcome& validation) {
  const std::string& copy_report = core::to_json(copy);
  const std::string& validation_report = core::to_json(validation);
  std::string out;
  out.reserve(128 + copy_report.size() + validation_report.size());
  out += R"({"schema":"keyframe-copy-range-v1","status":")";
  // The verdict comes from validation alone; the copy outcome is embedded and kept as a part but
  // does not alter the status. The same value is passed to finished_step below, which keeps the
  // text and the outcome in agreement.
  out += validation.passed() ? "PASSED" : "FAILED VALIDATION";
  out += '"';
  core::append_raw_member(out, "copy_report", copy_report);
  core::append_raw_member(out, "validation_report", validation_report);
  out += '}';
  core::StepOutcome range = core::finished_step(validation.passed(), std::move(out));
  range.parts = {copy, validation};
  return range;
}

core::StepOutcome full_transcode_range_report(const core::StepOutcome& encode, const core::StepOutcome& mux,
                                        const core::StepOutcome& boundary_validation,
                                        const core::StepOutcome& stream_validation) {
  const std::string& encode_report = core::to_json(encode);
  const std::string& mux_report = core::to_json(mux);
  const std::string& boundary_report = core::to_json(boundary_validation);
  const std::string& stream_report = core::to_json(stream_validation);
  std::string out;
  out.reserve(160 + encode_report.size() + mux_report.size() + boundary_report.size() + stream_report.size());
  // Both validations must pass. With a passing boundary check and a failing stream check the range
  // reads FAILED VALIDATION. Encode and mux outcomes are reported but not consulted.
  const bool passed = boundary_validation.passed() && stream_validation.passed();
  out += R"({"schema":"full-transcode-range-v1","status":")";
  out += passed ? "PASSED" : "FAILED VALIDATION";
  out += '"';
  core::append_raw_member(out, "encode_report", encode_report);
  core::append_raw_member(out, "mux_report", mux_report);
  core::append_raw_member(out, "boundary_validation", boundary_report);
  core::append_raw_member(out, "stream_validation", stream_report);
  out += '}';
  core::StepOutcome range = core::finished_step(passed, std::move(out));
  // Parts are listed in the same order as the report members above: encode, mux, boundary, stream.
  range.parts = {encode, mux, boundary_validation, stream_validation};
  return range;
}

// Returns a complete JSON object, which makes it fit for the raw detail argument of
// failure_report. Both inputs must be JSON themselves, as neither is escaped or checked for being
// empty.
std::string complete_source_failure_detail(std::string_view initial_export_report, std::string_view fallback_report) {
  std::string out;
  out.reserve(80 + initial_export_report.size() + fallback_report.size());
  out += R"({"phase":"complete-source")";
  core::append_raw_member(out, "initial_export_report", initial_export_report);
  core::append_raw_member(out, "fallback_report", fallback_report);
  out += '}';
  return out;
}

}  // namespace veltrane::media::exporting
