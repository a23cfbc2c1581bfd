/*
 * Writes the outcome of the audio transform as one JSON object, returning early with a short form
 * on failure and otherwise appending the values in a fixed order.
 */
#include "media/transcode/audio_transform_report.h"

#include "core/json_text.h"

namespace veltrane::media::transcode {

std::string to_json(const AudioTransformReport& report) {
  // Every reason is one of the transform's fixed texts: none needs escaping.
  if (!report.passed) {
    std::string failed = "{\"schema\":\"audio-transform-v1\",\"status\":\"FAILED\",\"reason\":\"" + report.reason + "\"";
    // Unlike the reason, the detail can hold a file name, whose quotes or backslashes would break
    // the JSON if left unescaped.
    if (!report.detail.empty()) failed += ",\"detail\":" + core::json_quote(report.detail);
    return failed + "}";
  }
  std::string json = "{\"schema\":\"audio-transform-v1\",\"status\":\"PASSED\",\"primary_stream\":";
  core::append_json_integer(json, report.primary_stream);
  // From here on each literal brings its own leading comma, so a member can be added or dropped
  // without touching its neighbours.
  json += ",\"codec\":" + core::json_quote(report.codec);
  json += ",\"gain_db\":" + core::stream_number(report.gain_db);
  json += ",\"bitrate\":";
  core::append_json_integer(json, report.bitrate);
  json += ",\"bitrate_policy\":" + core::json_quote(report.bitrate_policy);
  json += ",\"sample_rate\":";
  core::append_json_integer(json, report.sample_rate);
  json += ",\"first_audio_pts\":";
  core::append_json_integer(json, report.first_audio_pts);
  json += ",\"audio_time_base_num\":";
  core::append_json_integer(json, report.audio_time_base_num);
  json += ",\"audio_time_base_den\":";
  core::append_json_integer(json, report.audio_time_base_den);
  json += ",\"channels\":";
  core::append_json_integer(json, report.channels);
  json += ",\"encoded_packets\":";
  core::append_json_unsigned(json, report.encoded_packets);
  // Both policies are constants, not report values. This literal also closes the object, so new
  // members belong before it.
  json += ",\"video_policy\":\"packet-copy\",\"other_audio_policy\":\"packet-copy\"}";
  return json;
}

}  // namespace veltrane::media::transcode
