/*
 * Turns the results of the picture-size scan and filter into one-line JSON by plain string
 * appending. Both overloads send an error to one shared failure writer and otherwise append their
 * fields in a fixed order. Error texts pass through core::json_quote, while integers and fixed
 * words are written as they are.
 */
#include "media/staging/video_dimensions_report.h"

#include "core/json_text.h"

namespace veltrane::media::staging {
namespace {

// The schema is pasted in unescaped, so callers must pass a literal that needs no JSON escaping.
std::string failure_report(const char* schema, const std::string& error, const std::string& detail) {
  return std::string("{\"schema\":\"") + schema + "\",\"status\":\"FAILED\",\"error\":" + core::json_quote(error) +
         (detail.empty() ? std::string() : ",\"detail\":" + core::json_quote(detail)) + "}";
}

}  // namespace

std::string to_json(const DimensionScanReport& scan) {
  if (!scan.passed) return failure_report("dimension-scan-v1", scan.error, scan.detail);
  std::string report = "{\"schema\":\"dimension-scan-v1\",\"status\":\"PASSED\",\"sample_interval_seconds\":";
  report += core::stream_number(scan.sample_interval_seconds);
  report += ",\"frame_count\":" + std::to_string(scan.frame_count) + ",\"dimensions\":[";
  bool first = true;
  for (const DimensionScanEntry& entry : scan.dimensions) {
    // The comma goes before each entry but the first, so an empty scan still gives a valid
    // "dimensions":[].
    if (!first) report += ',';
    first = false;
    report += "{\"width\":" + std::to_string(entry.width) + ",\"height\":" + std::to_string(entry.height) +
              ",\"sample_count\":" + std::to_string(entry.sample_count) +
              ",\"frame_count\":" + std::to_string(entry.frame_count) +
              ",\"first_frame\":" + std::to_string(entry.first_frame) +
              ",\"last_frame\":" + std::to_string(entry.last_frame) + "}";
  }
  report += "]}";
  return report;
}

std::string to_json(const DimensionFilterReport& filter) {
  // The test is on error, not on passed: with an empty error and passed false, the full form below
  // is written with status FAILED, keeping the counts and the nested export report.
  if (!filter.error.empty()) return failure_report("dimension-filter-v1", filter.error, filter.detail);
  std::string report = "{\"schema\":\"dimension-filter-v1\",\"status\":\"";
  report += filter.passed ? "PASSED" : "FAILED";
  report += "\",\"width\":" + std::to_string(filter.width) + ",\"height\":" + std::to_string(filter.height) +
            ",\"source_frames\":" + std::to_string(filter.source_frames) +
            ",\"kept_frames\":" + std::to_string(filter.kept_frames) +
            ",\"removed_ranges\":" + std::to_string(filter.removed_ranges) +
            ",\"export_report\":" + core::to_json(filter.edit_export) + "}";
  return report;
}

}  // namespace veltrane::media::staging
