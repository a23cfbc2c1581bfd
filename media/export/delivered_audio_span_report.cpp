#include "media/export/delivered_audio_span_report.h"

#include "core/report_members.h"

namespace veltrane::media::exporting {

std::string to_json(const DeliveredAudioSpan& span) {
  std::string json;
  core::append_string_member(json, '{', "schema", "delivered-audio-span-v1");
  core::append_string_member(json, "status", span.passed ? "PASSED" : "FAILED");
  core::append_bool_member(json, "checked", span.checked);
  core::append_integer_member(json, "source_shortfall_us", span.source_shortfall_us);
  core::append_integer_member(json, "source_overhang_us", span.source_overhang_us);
  core::append_integer_member(json, "video_end_us", span.video_end_us);
  core::append_integer_member(json, "audio_end_us", span.audio_end_us);
  core::append_integer_member(json, "tolerance_us", span.tolerance_us);
  core::append_integer_member(json, "audio_stream", span.audio_stream);
  core::append_integer_member(json, "drift_us", span.drift_us);
  core::append_string_member(json, "error", span.error);
  json += '}';
  return json;
}

}  // namespace veltrane::media::exporting
