/*
 * Builds the report string by appending keys in a fixed order. The status picks the shape: a scan
 * that did not pass yields only schema, status, reason and an optional detail, so the default
 * measurement fields never look like results. A passed scan writes its full set of keys, and a
 * published value that is NaN appears as null.
 */
#include "media/analysis/audio_loudness_report.h"

#include <cmath>

#include "core/json_text.h"

namespace veltrane::media::analysis {
namespace {

// This report's numbers: ten significant digits (core::json_number writes 17
// for other schemas), null when not finite.
std::string json_number(double value) { return std::isfinite(value) ? core::general_number(value, 10) : "null"; }

// A status other than cancelled is written as FAILED; to_json() has already ruled out passed.
std::string failure(const AudioLoudnessReport& failed) {
  std::string report = "{\"schema\":\"audio-loudness-v1\",\"status\":\"";
  report += failed.status == AudioLoudnessStatus::cancelled ? "CANCELLED" : "FAILED";
  report += "\",\"reason\":\"";
  report += core::json_escape(failed.reason);
  report += "\"";
  if (!failed.detail.empty()) report += ",\"detail\":" + core::json_quote(failed.detail);
  report += "}";
  return report;
}

}  // namespace

std::string to_json(const AudioLoudnessReport& scan) {
  if (scan.status != AudioLoudnessStatus::passed) return failure(scan);
  const LoudnessPublication& published = scan.published;
  std::string report = "{\"schema\":\"audio-loudness-v1\",\"status\":\"PASSED\",\"method\":\"ITU-R BS.1770 / EBU R128\"";
  report += ",\"scope\":\"";
  report += scan.kept_audio ? "kept_audio" : "source_audio";
  report += "\",\"stream\":";
  // Integers bypass json_number(), whose ten digits would round a frame count such as 12345678901.
  core::append_json_integer(report, scan.stream);
  report += ",\"sample_rate\":";
  core::append_json_integer(report, scan.sample_rate);
  report += ",\"channels\":";
  core::append_json_integer(report, scan.channels);
  report += ",\"timeline_origin_us\":";
  core::append_json_integer(report, scan.timeline_origin_us);
  report += ",\"sample_frames\":";
  core::append_json_integer(report, scan.sample_frames);
  report += ",\"measured_seconds\":" + json_number(scan.measured_seconds);
  report += ",\"dual_mono\":";
  core::append_json_bool(report, scan.dual_mono);
  report += ",\"integrated_lufs\":" + json_number(published.integrated_lufs);
  report += ",\"loudness_range_lu\":" + json_number(published.loudness_range_lu);
  report += ",\"sample_peak_dbfs\":" + json_number(published.sample_peak_dbfs);
  report += ",\"true_peak_dbtp\":" + json_number(published.true_peak_dbtp);
  // This is the publication's reason, not the scan's own, and the key is written even when the
  // text is empty.
  report += ",\"reason\":" + core::json_quote(published.reason) + "}";
  return report;
}

}  // namespace veltrane::media::analysis
