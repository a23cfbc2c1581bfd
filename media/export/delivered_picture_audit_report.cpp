/*
 * Turns one DeliveredPictureAudit into two texts: a flat JSON object, and an English sentence for
 * an audit that failed. Both functions only read the audit and share no state, so neither depends
 * on the other having run. The JSON states the verdict from the passed flag, while the sentence
 * never looks at that flag and reads as a failure whatever it holds, so callers must check it
 * first.
 */
#include "media/export/delivered_picture_audit_report.h"

#include <string_view>

#include "core/report_members.h"

namespace veltrane::media::exporting {

std::string to_json(const DeliveredPictureAudit& audit) {
  std::string json;
  // This call alone passes '{', and the matching brace is appended by hand at the end, so this
  // member has to stay first.
  core::append_string_member(json, '{', "schema", "delivered-picture-audit-v4");
  core::append_string_member(json, "status", audit.passed ? "PASSED" : "FAILED");
  core::append_unsigned_member(json, "expected_pictures", audit.expected_pictures);
  core::append_unsigned_member(json, "pictures", audit.pictures);
  core::append_string_member(json, "decode_scope", audit.windowed ? "seam-windows" : "whole");
  core::append_unsigned_member(json, "decoded_pictures", audit.decoded_pictures);
  core::append_unsigned_member(json, "decoded_source_pictures", audit.decoded_source_pictures);
  core::append_unsigned_member(json, "recorded_source_pictures", audit.recorded_source_pictures);
  core::append_unsigned_member(json, "context_proven_pictures", audit.context_proven_pictures);
  core::append_unsigned_member(json, "copied_picture_mismatches", audit.copied_mismatches);
  core::append_unsigned_member(json, "misplaced_pictures", audit.misplaced_pictures);
  core::append_unsigned_member(json, "decode_time_regressions", audit.decode_time_regressions);
  core::append_unsigned_member(json, "picture_step_mismatches", audit.picture_step_mismatches);
  core::append_unsigned_member(json, "picture_time_mismatches", audit.picture_time_mismatches);
  // The key is written either way, with a bare null for none, so a failure at picture 0 stays
  // distinct from no failed picture.
  if (audit.first_failed_picture) {
    core::append_unsigned_member(json, "first_failed_picture", *audit.first_failed_picture);
  } else {
    core::append_raw_member(json, "first_failed_picture", "null");
  }
  core::append_string_member(json, "error", audit.error);
  json += '}';
  return json;
}

std::string picture_audit_failure_cause(const DeliveredPictureAudit& audit) {
  constexpr std::string_view nothing_delivered = "; nothing was delivered and the destination is as it was";
  // An error outranks the counts: none of them is mentioned once it is set.
  if (!audit.error.empty()) return "the delivered pictures could not be checked: " + audit.error + std::string(nothing_delivered);
  std::string found;
  const auto add = [&found](std::uint64_t count, const char* what) {
    if (count == 0) return;
    found += found.empty() ? "" : ", ";
    found += std::to_string(count) + " " + what;
  };
  // Plain assignment works because found is still empty here; add then supplies the commas. With
  // 98 pictures, 100 expected and 2 copied mismatches, found becomes "98 pictures where the edit
  // keeps 100, 2 copied pictures that are not their source pictures".
  if (audit.pictures != audit.expected_pictures) {
    found = std::to_string(audit.pictures) + " pictures where the edit keeps " + std::to_string(audit.expected_pictures);
  }
  add(audit.copied_mismatches, "copied pictures that are not their source pictures");
  add(audit.misplaced_pictures, "pictures in another kept picture's place");
  add(audit.decode_time_regressions, "decode times going back");
  add(audit.picture_step_mismatches, "pictures lasting otherwise than in the source");
  add(audit.picture_time_mismatches, "copied pictures shown off their source's time");
  std::string sentence = "the file written holds " + (found.empty() ? std::string("pictures other than the edit's") : found);
  if (audit.first_failed_picture) sentence += ", the first at its picture " + std::to_string(*audit.first_failed_picture);
  return sentence + std::string(nothing_delivered);
}

}  // namespace veltrane::media::exporting
