/*
 * Condenses a render plan into counts, an audio verdict and the list of copied video ranges, then
 * writes them as one JSON object. The text depends only on the report's own fields, so the plan is
 * no longer needed once the report is built.
 */
#include "cli/render_report.h"

#include "core/json_text.h"
#include "project/project.h"

namespace veltrane::cli {

namespace {

// The plan gives every operation of a segment, video included, its source's
// audio facts; audio may be copied only when all of them are usable.
bool copies_source_audio(const project::RenderOperation& operation) {
  return operation.audio_policy == "copy-complete-source-audio-packets" &&
         operation.audio_stream != project::no_audio_stream && operation.audio_time_base_num > 0 &&
         operation.audio_time_base_den > 0;
}

}  // namespace

// Gathers everything in one pass. A plan of one CopyVideoPackets video operation, one
// EncodeVideoBoundary video operation and one audio operation of another kind gives planned 3,
// copy 1, encode 1, audio 1 and a single range with index 0.
RenderReport RenderReport::from_plan(const project::RenderPlan& plan) {
  RenderReport report;
  report.planned_operations = plan.operations.size();
  // An empty plan has nothing to copy audio from, so it starts as not ready; otherwise one
  // operation without usable audio facts turns the flag false for the rest of the loop.
  report.audio_ready = !plan.operations.empty();
  for (std::size_t i = 0; i < plan.operations.size(); ++i) {
    const project::RenderOperation& operation = plan.operations[i];
    const bool copies_video = operation.kind == "CopyVideoPackets";
    if (copies_video) ++report.copy_operations;
    if (operation.kind == "EncodeVideoBoundary") ++report.encode_operations;
    if (operation.stream_type == "audio") ++report.audio_operations;
    report.audio_ready = report.audio_ready && copies_source_audio(operation);
    if (copies_video && operation.stream_type == "video") {
      // The index is the operation's place in the whole plan, not in this list, so a reader can
      // find the operation again.
      report.copy_ranges.push_back({i, operation.source_uuid, operation.first_frame, operation.end_frame});
    }
  }
  return report;
}

std::string RenderReport::to_json() const {
  std::string text = "{\"schema\":\"render-report-v1\",\"planned_operations\":";
  core::append_json_unsigned(text, planned_operations);
  text += ",\"copy_operations\":";
  core::append_json_unsigned(text, copy_operations);
  text += ",\"encode_operations\":";
  core::append_json_unsigned(text, encode_operations);
  text += ",\"audio_operations\":";
  core::append_json_unsigned(text, audio_operations);
  text += ",\"audio_ready\":";
  core::append_json_bool(text, audio_ready);
  // The verdict follows audio_ready alone, and even a ready plan is only pending, since nothing
  // has been rendered at this point.
  text += audio_ready ? ",\"completion\":\"PENDING-VALIDATION\"" : ",\"completion\":\"BLOCKED-AUDIO-POLICY\"";
  text += ",\"copy_ranges\":[";
  for (std::size_t i = 0; i < copy_ranges.size(); ++i) {
    const RenderReportRange& range = copy_ranges[i];
    if (i > 0) text += ',';
    text += "{\"operation_index\":";
    core::append_json_unsigned(text, range.operation_index);
    // Source uuids are hexadecimal text; escaping keeps the line valid JSON
    // whatever a plan holds.
    text += ",\"source_uuid\":\"";
    core::append_json_escaped(text, range.source_uuid);
    text += "\",\"first_frame\":";
    core::append_json_unsigned(text, range.first_frame);
    text += ",\"end_frame\":";
    core::append_json_unsigned(text, range.end_frame);
    text += ",\"execution\":\"";
    core::append_json_escaped(text, range.execution);
    text += "\"}";
  }
  text += "],\"validation\":\"pending-executor\"}";
  return text;
}

}  // namespace veltrane::cli
