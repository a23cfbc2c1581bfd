#include "media/export/delivered_picture_audit_report.h"

#include "core/report_members.h"

namespace veltrane::media::exporting {

std::string to_json(const DeliveredPictureAudit& audit) {
  std::string json;
  core::append_string_member(json, '{', "schema", "delivered-picture-audit-v3");
  core::append_string_member(json, "status", audit.passed ? "PASSED" : "FAILED");
  core::append_unsigned_member(json, "expected_pictures", audit.expected_pictures);
  core::append_unsigned_member(json, "pictures", audit.pictures);
  core::append_string_member(json, "decode_scope", audit.windowed ? "seam-windows" : "whole");
  core::append_unsigned_member(json, "decoded_pictures", audit.decoded_pictures);
  core::append_unsigned_member(json, "copied_picture_mismatches", audit.copied_mismatches);
  core::append_unsigned_member(json, "misplaced_pictures", audit.misplaced_pictures);
  core::append_unsigned_member(json, "decode_time_regressions", audit.decode_time_regressions);
  core::append_unsigned_member(json, "picture_step_mismatches", audit.picture_step_mismatches);
  core::append_unsigned_member(json, "picture_time_mismatches", audit.picture_time_mismatches);
  if (audit.first_failed_picture) {
    core::append_unsigned_member(json, "first_failed_picture", *audit.first_failed_picture);
  } else {
    core::append_raw_member(json, "first_failed_picture", "null");
  }
  core::append_string_member(json, "error", audit.error);
  json += '}';
  return json;
}

}  // namespace veltrane::media::exporting
