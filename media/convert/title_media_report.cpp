/*
 * Writes a title card report as one line of JSON. The status alone picks the layout: a failure
 * carries only its error text, a failed validation a constant one, and a pass the four measured
 * values.
 */
#include "media/convert/title_media_report.h"

#include "core/json_text.h"

namespace veltrane::media::convert {

std::string to_json(const TitleMediaReport& report) {
  switch (report.status) {
    // The errors are fixed texts of the title card: written as they stand.
    case core::StepStatus::failed:
      return "{\"schema\":\"title-media-v1\",\"status\":\"FAILED\",\"error\":\"" + report.error + "\"}";
    case core::StepStatus::failed_validation:
      return "{\"schema\":\"title-media-v1\",\"status\":\"FAILED VALIDATION\",\"error\":\"title decode or stream "
             "layout mismatch\"}";
    case core::StepStatus::passed: break;
  }
  std::string json = "{\"schema\":\"title-media-v1\",\"status\":\"PASSED\",\"frames\":";
  core::append_json_integer(json, report.frames);
  json += ",\"packets\":";
  core::append_json_unsigned(json, report.packets);
  json += ",\"streams\":";
  core::append_json_unsigned(json, report.streams);
  // The closing member is a constant: no field of the report feeds it.
  json += ",\"duration_seconds\":" + core::stream_number(report.duration_seconds) + ",\"silent_non_video_gap\":true}";
  return json;
}

}  // namespace veltrane::media::convert
