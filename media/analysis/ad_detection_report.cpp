/*
 * Writes the transition and calibration reports as single-line JSON by appending members to one
 * string in a fixed order. Each to_json first deals with failure, where a short object with
 * schema, status, error and perhaps a detail is returned, and then writes the full report. Markers
 * and parameters have their own helpers, and fractions are printed with 5 decimals. Only the
 * detail is quoted through json_quote; the other texts are inserted unescaped and must hold no
 * quotation mark, backslash or control character.
 */
#include "media/analysis/ad_detection_report.h"

#include "core/json_text.h"

namespace veltrane::media::analysis {

namespace {

// Every double of the report: fixed notation, 5 decimals.
void append_fraction(std::string& text, double value) { text += core::fixed_number(value, 5); }

// Picture markers and audio marks share this one shape, so a reader tells them apart by the
// audio_channel_change member.
void append_marker(std::string& text, const AdFrameStatistics& marker) {
  text += "{\"frame\":";
  core::append_json_unsigned(text, marker.frame);
  text += ",\"pts\":";
  core::append_json_integer(text, marker.pts);
  text += ",\"score\":";
  append_fraction(text, marker.score);
  text += ",\"average\":";
  append_fraction(text, marker.average);
  text += ",\"peak\":";
  append_fraction(text, marker.peak);
  text += ",\"contrast\":";
  append_fraction(text, marker.contrast);
  text += ",\"black\":";
  core::append_json_bool(text, marker.black);
  text += ",\"picture_type\":\"";
  // A single character goes in unescaped, which holds as long as it is one of the letters I, P, B
  // or the question mark.
  text += marker.picture_type;
  text += "\",\"audio_channel_change\":";
  // Derived from the count, not stored: a change from 2 to 6 channels writes true, 2 and 6, while
  // a marker with default counts writes false, 0 and 0.
  core::append_json_bool(text, marker.channels_after > 0);
  text += ",\"channels_before\":";
  core::append_json_integer(text, marker.channels_before);
  text += ",\"channels_after\":";
  core::append_json_integer(text, marker.channels_after);
  text += '}';
}

// The stream number comes as its own argument because parameters.audio_stream holds the request,
// where a negative value means the first audio stream; the report names the stream that was
// scanned, or -1.
void append_parameters(std::string& text, const DuVirudozidParameters& parameters, std::int32_t scanned_audio_stream) {
  text += "{\"scene_threshold\":";
  append_fraction(text, parameters.scene_threshold);
  text += ",\"black_detection\":";
  core::append_json_bool(text, parameters.black_detection);
  text += ",\"scene_detection\":";
  core::append_json_bool(text, parameters.scene_detection);
  text += ",\"audio_channel_detection\":";
  core::append_json_bool(text, parameters.audio_channel_detection);
  text += ",\"audio_stream\":";
  core::append_json_integer(text, scanned_audio_stream);
  text += ",\"average_black_level\":";
  append_fraction(text, parameters.average_black_level);
  text += ",\"peak_black_level\":";
  append_fraction(text, parameters.peak_black_level);
  text += ",\"contrast_threshold\":";
  append_fraction(text, parameters.contrast_threshold);
  text += ",\"minimum_frame_spacing\":";
  core::append_json_unsigned(text, parameters.minimum_frame_spacing);
  text += ",\"i_and_p_frames_only\":";
  core::append_json_bool(text, parameters.i_and_p_frames_only);
  text += ",\"region\":{\"left\":";
  append_fraction(text, parameters.region.left);
  text += ",\"top\":";
  append_fraction(text, parameters.region.top);
  text += ",\"right\":";
  append_fraction(text, parameters.region.right);
  text += ",\"bottom\":";
  append_fraction(text, parameters.region.bottom);
  // Closes the region and the parameters object together.
  text += "}}";
}

// A file's name may hold any character: the detail is quoted.
std::string detail_member(const std::string& detail) {
  // The text brings its own leading comma, so it may only be placed after another member. An empty
  // detail leaves the member out altogether, so readers must not expect it.
  return detail.empty() ? std::string() : ",\"detail\":" + core::json_quote(detail);
}

}  // namespace

std::string to_json(const AdTransitionsReport& report) {
  // Texts go in as they are: they are fixed sentences and FFmpeg's device and filter names.
  if (!report.error.empty()) {
    // FAILED comes in two shapes. With an error set, only this short object is written; a report
    // that did not pass but has no error goes on below and is written in full with the same
    // status.
    return "{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"error\":\"" + report.error + "\"" +
           detail_member(report.detail) + "}";
  }
  std::string text = "{\"schema\":\"du-virudozid-v2\",\"status\":\"";
  text += report.passed ? "PASSED" : "FAILED";
  text += "\",\"start_frame\":";
  core::append_json_unsigned(text, report.start_frame);
  text += ",\"decode_backend\":\"";
  // Inserted as it stands; the scan builds it as "software", a backend name, or a backend and
  // filter name joined by a plus sign.
  text += report.decode_backend;
  text += "\",\"scanned_frames\":";
  core::append_json_unsigned(text, report.scanned_frames);
  text += ",\"analyzed_frames\":";
  core::append_json_unsigned(text, report.analyzed_frames);
  text += ",\"skipped_frames\":";
  core::append_json_unsigned(text, report.skipped_frames);
  text += ",\"parameters\":";
  append_parameters(text, report.parameters, report.audio_stream);
  text += ",\"markers\":[";
  for (std::size_t i = 0; i < report.markers.size(); ++i) {
    // The comma precedes every marker but the first, so an empty list is written as [].
    if (i > 0) text += ',';
    append_marker(text, report.markers[i]);
  }
  text += "],\"audio_scan_complete\":";
  core::append_json_bool(text, report.audio_scan_complete);
  text += ",\"audio_scan_end_us\":";
  core::append_json_integer(text, report.audio_scan_end_us);
  text += ",\"audio_decoder_error\":";
  core::append_json_integer(text, report.audio_decoder_error);
  text += ",\"warning\":\"";
  // The warning member is present even when empty, unlike the detail. It is not escaped, so a new
  // warning text that carries a file name would have to be quoted first.
  text += report.warning;
  text += '"';
  text += detail_member(report.detail);
  text += '}';
  return text;
}

std::string to_json(const AdCalibrationReport& report) {
  // The decision rests on passed, not on the error text: a default-made report is written as a
  // failure with an empty error.
  if (!report.passed) {
    return "{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"FAILED\",\"error\":\"" + report.error + "\"" +
           detail_member(report.detail) + "}";
  }
  std::string text = "{\"schema\":\"ad-threshold-calibration-v1\",\"status\":\"PASSED\",\"first_frame\":";
  core::append_json_unsigned(text, report.first_frame);
  text += ",\"end_frame_exclusive\":";
  // The end frame itself is not part of the range: 100 and 200 stand for frames 100 to 199.
  core::append_json_unsigned(text, report.end_frame_exclusive);
  text += ",\"sampled_frames\":";
  core::append_json_unsigned(text, report.sampled_frames);
  text += ",\"average_black_level\":";
  // Rounded to 5 decimals, so a reader who feeds the thresholds back into a detection uses
  // slightly different values: 0.071234 is written as 0.07123.
  text += core::fixed_number(report.average_black_level, 5);
  text += ",\"peak_black_level\":";
  text += core::fixed_number(report.peak_black_level, 5);
  text += ",\"contrast_threshold\":";
  text += core::fixed_number(report.contrast_threshold, 5);
  text += '}';
  return text;
}

}  // namespace veltrane::media::analysis
