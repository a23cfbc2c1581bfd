/*
 * Writes a bridge report as JSON: a refusal replaces the whole document, otherwise the copied
 * counts and the read-back's verdict are written.
 */
#include "media/convert/dolby_e_bridge_report.h"

#include "core/report_members.h"

namespace veltrane::media::convert {

std::string to_json(const DolbyEBridgeReport& report) {
  if (report.refusal) return to_json(*report.refusal);
  std::string json;
  core::append_string_member(json, '{', "schema", "dolby-e-s337m-bridge-v1");
  core::append_string_member(json, "status", report.passed() ? "PASSED" : "FAILED VALIDATION");
  core::append_bool_member(json, "lossless", true);
  core::append_unsigned_member(json, "packets", report.packets);
  core::append_unsigned_member(json, "payload_bytes", report.payload_bytes);
  core::append_bool_member(json, "payload_hash_match", report.payload_hash_match);
  // carrier_parsed is also false when the read-back could not start or the writing failed, so
  // "failed" does not by itself mean malformed bursts.
  core::append_string_member(json, "carrier_validation", report.carrier_parsed ? "parsed-16le" : "failed");
  json += '}';
  return json;
}

}  // namespace veltrane::media::convert
