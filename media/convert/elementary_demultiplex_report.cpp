/*
 * Turns a demultiplex report into JSON text: a refusal or a bridge report stands in for the whole
 * object, and only without either are the verdict and the counts written out.
 */
#include "media/convert/elementary_demultiplex_report.h"

#include "core/report_members.h"

namespace veltrane::media::convert {

std::string to_json(const ElementaryDemultiplexReport& report) {
  if (report.refusal) return to_json(*report.refusal);
  if (report.bridge) return to_json(*report.bridge);
  std::string json;
  // This member also brings the opening brace, so it has to stay first; the closing brace is added
  // by hand at the end.
  core::append_string_member(json, '{', "schema", "elementary-demultiplex-v1");
  core::append_string_member(json, "status", report.passed() ? "PASSED" : "FAILED VALIDATION");
  core::append_bool_member(json, "packet_copy", true);
  core::append_unsigned_member(json, "outputs", report.outputs);
  core::append_unsigned_member(json, "skipped_streams", report.skipped_streams);
  core::append_unsigned_member(json, "packets", report.packets);
  if (!report.passed()) {
    core::append_string_member(json, "detail", report.packets == 0
                                                   ? "the outputs hold no packet: the input gave none to copy"
                                                   : "the outputs did not read back as they were written");
  }
  json += '}';
  return json;
}

}  // namespace veltrane::media::convert
