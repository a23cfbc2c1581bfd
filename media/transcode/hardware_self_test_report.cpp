/*
 * Builds the self-test's JSON by appending to one string in a fixed key order. A non-empty early
 * reason selects the short failed form, and no measurement is written then. Otherwise
 * comparison_json pairs each software result with its hardware counterpart, and the verdicts are
 * copied from the report, not worked out here.
 */
#include "media/transcode/hardware_self_test_report.h"

#include "core/json_text.h"

namespace veltrane::media::transcode {

std::string to_json(const HardwareSelfTestReport& report) {
  if (!report.early_reason.empty()) {
    std::string json = "{\"schema\":\"hardware-self-test-v1\",\"status\":\"FAILED\",\"reason\":\"";
    // Appended without escaping, so the reason must hold no quote, backslash or control character.
    json += report.early_reason;
    json += "\"}";
    return json;
  }
  std::string json = "{\"schema\":\"hardware-self-test-v1\",\"status\":\"";
  json += report.passed ? "PASSED" : "FAILED";
  json += "\",\"sample_frames\":";
  core::append_json_unsigned(json, report.sample_frames);
  json += ",\"benchmark_width\":";
  core::append_json_integer(json, report.benchmark_width);
  json += ",\"benchmark_height\":";
  core::append_json_integer(json, report.benchmark_height);
  json += ",\"source_codec\":\"" + report.source_codec + "\"";
  json += ",\"decode\":" + comparison_json("Preview decode", report.software_decode, report.hardware_cpu_decode);
  // Both preview comparisons use the same software decode as their baseline.
  json += ",\"gpu_preview\":" +
          comparison_json("GPU-resident preview", report.software_decode, report.hardware_gpu_decode);
  json += ",\"indexing\":" + comparison_json("Decoded indexing sample", report.software_index, report.hardware_index);
  json += ",\"index_metadata_match\":";
  core::append_json_bool(json, report.index_metadata_match);
  json += ",\"index_timing\":\"after-warmup\",\"encoders\":[";
  for (std::size_t i = 0; i < report.encoders.size(); ++i) {
    if (i > 0) json += ',';
    json += comparison_json(report.encoders[i].name, report.encoders[i].software, report.encoders[i].hardware);
  }
  json += "],\"recommendations\":{\"preview_hardware\":";
  core::append_json_bool(json, report.recommend_preview_hardware);
  json += ",\"full_transcode_hardware\":";
  core::append_json_bool(json, report.recommend_full_transcode_hardware);
  // Fixed text, not taken from the report; the two braces close the recommendations, then the
  // whole object.
  json += ",\"minimum_speedup\":1.1}}";
  return json;
}

}  // namespace veltrane::media::transcode
