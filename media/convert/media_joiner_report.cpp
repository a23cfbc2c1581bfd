/*
 * Turns the results of a join into one-line JSON reports, built by string concatenation. A plain
 * join report takes one of three shapes, chosen by what it holds: the checked output, a failed
 * packet write, or an error text. A join followed by a container remux is wrapped in an outer
 * object that nests the reports of both steps. Text from outside is escaped on its way in, so a
 * quote or backslash in a path cannot break the line.
 */
#include "media/convert/media_joiner_report.h"

#include "core/json_text.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace veltrane::media::convert {
namespace {

// JSON needs the bare words; std::to_string on a bool would give 1 or 0.
const char* word(bool value) { return value ? "true" : "false"; }

// The failed write with its place; "reason" and "detail" (the file and the
// cause, where known) beside "error", as on every refusal line.
std::string packet_failure_json(const JoinPacketFailure& failure, const std::string& detail) {
  const JoinFailureContext& context = failure.context;
  std::string cause = ",\"reason\":\"packet write failed\"";
  if (!detail.empty()) cause += ",\"detail\":" + core::json_quote(detail);
  // Times still unset print as the number behind AV_NOPTS_VALUE, not as null, so a reader of the
  // report has to know that value.
  return "{\"schema\":\"media-joiner-v1\",\"status\":\"FAILED\",\"error\":\"packet write failed\"" + cause +
         ",\"input_index\":" +
         std::to_string(context.input_index) + ",\"stream_index\":" + std::to_string(context.stream_index) +
         ",\"pts\":" + std::to_string(context.pts) + ",\"dts\":" + std::to_string(context.dts) +
         ",\"base_us\":" + std::to_string(context.base_us) + ",\"cumulative_us\":" +
         std::to_string(context.cumulative_us) + ",\"video_first_us\":" + std::to_string(context.video_first_us) +
         ",\"video_end_us\":" + std::to_string(context.video_end_us) + ",\"media_type\":" +
         std::to_string(context.media_type) + ",\"disposition\":" + std::to_string(context.disposition) +
         ",\"ffmpeg_error\":\"" + core::json_escape(failure.ffmpeg_error) + "\"}";
}

// `passed` decides the status and the closing error, while the structural and file results are
// reported separately. With `passed` false, `structural` false and `validate` false, the line
// reads FAILED VALIDATION, structural_validation FAILED, file_validation NOT_REQUESTED, and
// chapters 0 whatever was counted.
std::string joined_output_json(bool passed, const JoinedOutput& check) {
  std::string report = "{\"schema\":\"media-joiner-v1\",\"status\":\"";
  report += passed ? "PASSED" : "FAILED VALIDATION";
  report += "\",\"inputs\":" + std::to_string(check.inputs) + ",\"streams\":" + std::to_string(check.streams) +
            ",\"packets_written\":" + std::to_string(check.packets_written) +
            ",\"video_decode_timestamps_repaired\":" + std::to_string(check.video_decode_timestamps_repaired) +
            ",\"hevc_parameter_announcements\":" + std::to_string(check.hevc_parameter_announcements) +
            ",\"chapter_data_tracks_converted\":" + std::to_string(check.chapter_data_tracks_converted) +
            ",\"audio_overlap_packets_dropped\":" + std::to_string(check.audio_overlap_packets_dropped) +
            ",\"chapters\":" + std::to_string(check.structural ? check.chapters : 0) +
            ",\"write_checks\":\"PASSED\",\"structural_validation\":\"" +
            (check.structural ? "PASSED" : "FAILED") + "\",\"file_validation\":\"" +
            (!check.validate ? "NOT_REQUESTED" : passed ? "PASSED" : "FAILED") +
            "\",\"packets_read\":" + std::to_string(check.packets_read) +
            ",\"packet_count_mismatches\":" + std::to_string(check.packet_count_mismatches) +
            ",\"validation_read_error\":" + std::to_string(check.validation_read_error) +
            ",\"corrupt_packet\":" + word(check.corrupt_packet) +
            ",\"audio_drift_us\":" + std::to_string(check.audio_drift_us) +
            ",\"audio_break_mismatches\":" + std::to_string(check.audio_break_mismatches);
  if (!passed) report += ",\"error\":\"completed Joiner output failed readback validation\"";
  return report + "}";
}

}  // namespace

// Zero is a real timestamp, so these four start at FFmpeg's "no value" marker to keep "not known
// yet" apart from "at 0".
JoinFailureContext::JoinFailureContext()
    : pts(AV_NOPTS_VALUE), dts(AV_NOPTS_VALUE), video_first_us(AV_NOPTS_VALUE), video_end_us(AV_NOPTS_VALUE) {}

// Fills in only the two texts. to_json prints them as the plain refusal as long as neither an
// output nor a packet failure is set on the report.
JoinerReport joiner_error(std::string_view error, std::string_view detail) {
  JoinerReport report;
  report.error = error;
  report.detail = detail;
  return report;
}

// The order of the tests matters: a checked output wins over a packet failure, and the error text
// is used only when both are absent.
std::string to_json(const JoinerReport& report) {
  if (report.output) return joined_output_json(report.passed(), *report.output);
  if (report.packet_failure) return packet_failure_json(*report.packet_failure, report.detail);
  std::string json =
      "{\"schema\":\"media-joiner-v1\",\"status\":\"FAILED\",\"error\":\"" + core::json_escape(report.error) + "\"";
  // "error" is the schema's own member; "reason" beside it puts the cause
  // where every other refusal line has it.
  json += ",\"reason\":" + core::json_quote(report.error);
  if (!report.detail.empty()) json += ",\"detail\":" + core::json_quote(report.detail);
  return json + "}";
}

// Without a remux the join's own report is the whole line, under its own schema; a reader must
// therefore accept both schema names.
std::string to_json(const MediaJoinReport& report) {
  if (!report.remux) return to_json(report.join);
  std::string json = "{\"schema\":\"media-joiner-container-v1\",\"status\":\"";
  json += report.passed() ? "PASSED" : "FAILED";
  json += "\",\"container\":\"";
  json += output_container_name(report.container);
  json += '"';
  // A join that stopped before its stage names its cause on the line itself,
  // not only inside the nested reports.
  if (!report.join.passed() && !report.join.error.empty()) {
    json += ",\"reason\":" + core::json_quote(report.join.error);
    if (!report.join.detail.empty()) json += ",\"detail\":" + core::json_quote(report.join.detail);
  }
  // The nested reports are complete JSON objects and go in unquoted; quoting them would turn them
  // into strings.
  json += ",\"smart_copy\":true,\"join_report\":";
  json += to_json(report.join);
  json += ",\"remux_report\":";
  json += to_json(*report.remux);
  json += "}";
  return json;
}

}  // namespace veltrane::media::convert
