/*
 * Flattens a finished multiplex result into one JSON object, appending members to a single string
 * in a fixed order.
 */
#include "media/convert/elementary_multiplex_report.h"

#include "core/report_members.h"

namespace veltrane::media::convert {

std::string to_json(const ElementaryMultiplexReport& report) {
  // Tested before the status, so a report holding a refusal never shows its own counts or verdict,
  // even if marked passed.
  if (report.refusal) return to_json(*report.refusal);
  std::string json;
  // Passes the opening brace, so this member must stay first; the closing one is added by hand at
  // the end.
  core::append_string_member(json, '{', "schema", "elementary-multiplex-v1");
  core::append_string_member(json, "status", report.passed() ? "PASSED" : "FAILED VALIDATION");
  core::append_string_member(json, "container", output_container_name(report.container));
  core::append_bool_member(json, "packet_copy", true);
  core::append_unsigned_member(json, "inputs", report.inputs);
  core::append_unsigned_member(json, "streams", report.streams);
  core::append_unsigned_member(json, "packets", report.packets);
  core::append_unsigned_member(json, "timing_violations", report.timing_violations);
  core::append_unsigned_member(json, "hvc1_in_band_parameter_sets", report.hvc1_in_band_parameter_sets);
  core::append_unsigned_member(json, "hvc1_packet_parse_failures", report.hvc1_packet_parse_failures);
  // Left out when empty, whatever the status, so consumers must treat the key as optional.
  if (!report.detail.empty()) core::append_string_member(json, "detail", report.detail);
  json += '}';
  return json;
}

}  // namespace veltrane::media::convert
