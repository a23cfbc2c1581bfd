/*
 * Turns a finished export's report into one JSON text. The route picks the nested report that
 * speaks for the export: a direct Matroska copy, a teletext remux or a refusal returns that step's
 * own JSON unchanged, while a failed stage and the two-step route wrap the copy's JSON in a
 * container-export-v1 object.
 */
#include "media/convert/container_export_report.h"

#include "core/report_members.h"

namespace veltrane::media::convert {

std::string to_json(const ContainerExportReport& report) {
  std::string json;
  switch (report.route) {
    case ContainerExportRoute::matroska: return core::to_json(report.copy);
    case ContainerExportRoute::refused:
    // Without a remux value these two routes yield an empty string, not an empty object.
    case ContainerExportRoute::teletext_remux: return report.remux ? to_json(*report.remux) : std::string();
    case ContainerExportRoute::stage_failed:
      core::append_string_member(json, '{', "schema", "container-export-v1");
      core::append_string_member(json, "status", "FAILED");
      core::append_string_member(json, "reason", "Matroska render stage failed");
      if (!report.detail.empty()) core::append_string_member(json, "detail", report.detail);
      core::append_raw_member(json, "stage_report", core::to_json(report.copy));
      json += '}';
      return json;
    // The switch has no default label, so a route added to the enum but not handled here would
    // also come out in the two-step form.
    case ContainerExportRoute::two_step: break;
  }
  core::append_string_member(json, '{', "schema", "container-export-v1");
  core::append_string_member(json, "status", report.passed() ? "PASSED" : "FAILED");
  core::append_string_member(json, "container", output_container_name(report.container));
  core::append_bool_member(json, "smart_copy", true);
  core::append_raw_member(json, "stage_report", core::to_json(report.copy));
  core::append_raw_member(json, "remux_report",
                          report.demultiplex ? to_json(*report.demultiplex)
                          : report.remux     ? to_json(*report.remux)
                                             : std::string());
  json += '}';
  return json;
}

}  // namespace veltrane::media::convert
