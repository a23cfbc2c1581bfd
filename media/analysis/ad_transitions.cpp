#include <algorithm>
#include <cmath>

#include "core/json_text.h"
#include "media/analysis/ad_scan.h"

namespace veltrane::media {

namespace {

// Every double of the report: fixed notation, 5 decimals.
void append_fraction(std::string& text, double value) { text += core::fixed_number(value, 5); }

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
  text += marker.picture_type;
  text += "\",\"audio_channel_change\":";
  core::append_json_bool(text, marker.channels_after > 0);
  text += ",\"channels_before\":";
  core::append_json_integer(text, marker.channels_before);
  text += ",\"channels_after\":";
  core::append_json_integer(text, marker.channels_after);
  text += '}';
}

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
  text += "}}";
}

}  // namespace

std::vector<AdFrameStatistics> transition_markers(const ScanResult& result, const DuVirudozidParameters& parameters) {
  std::vector<AdFrameStatistics> markers;
  const bool scene_usable = !std::isnan(parameters.scene_threshold);
  const double scene_threshold = scene_usable ? std::clamp(parameters.scene_threshold, 0.01, 1.0) : 0.0;
  const std::uint64_t spacing = std::max<std::uint64_t>(parameters.minimum_frame_spacing, 1);
  bool has_previous = false;
  bool previous_black = false;
  for (const AdFrameStatistics& frame : result.frames) {
    const bool black_change = parameters.black_detection && frame.black != previous_black;
    const bool scene_change = parameters.scene_detection && scene_usable && frame.score >= scene_threshold;
    if (has_previous && (black_change || scene_change) &&
        (markers.empty() || frame.frame - markers.back().frame >= spacing)) {
      markers.push_back(frame);
    }
    previous_black = frame.black;
    has_previous = true;
  }
  // Channel-count changes are marked wherever they fall; one at a picture
  // marker's frame makes that marker an audio change too.
  for (const AdFrameStatistics& mark : result.audio_marks) {
    const auto same = std::find_if(markers.begin(), markers.end(),
                                   [&](const AdFrameStatistics& marker) { return marker.frame == mark.frame; });
    if (same != markers.end()) {
      same->channels_before = mark.channels_before;
      same->channels_after = mark.channels_after;
    } else {
      markers.push_back(mark);
    }
  }
  std::stable_sort(markers.begin(), markers.end(),
                   [](const AdFrameStatistics& a, const AdFrameStatistics& b) { return a.frame < b.frame; });
  return markers;
}

std::string transitions_report(const ScanResult& result, std::uint64_t start_frame,
                               const DuVirudozidParameters& parameters) {
  // Texts go in as they are: they are fixed sentences and FFmpeg's device and filter names.
  if (!result.error.empty()) {
    return "{\"schema\":\"du-virudozid-v2\",\"status\":\"FAILED\",\"error\":\"" + result.error + "\"}";
  }
  std::string text = "{\"schema\":\"du-virudozid-v2\",\"status\":\"";
  text += result.scanned_frames > 0 ? "PASSED" : "FAILED";
  text += "\",\"start_frame\":";
  core::append_json_unsigned(text, start_frame);
  text += ",\"decode_backend\":\"";
  text += result.decode_backend;
  text += "\",\"scanned_frames\":";
  core::append_json_unsigned(text, result.scanned_frames);
  text += ",\"analyzed_frames\":";
  core::append_json_unsigned(text, result.frames.size());
  text += ",\"skipped_frames\":";
  core::append_json_unsigned(text, result.skipped_frames);
  text += ",\"parameters\":";
  append_parameters(text, parameters, result.audio_stream);
  text += ",\"markers\":[";
  const std::vector<AdFrameStatistics> markers = transition_markers(result, parameters);
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (i > 0) text += ',';
    append_marker(text, markers[i]);
  }
  text += "],\"audio_scan_complete\":";
  core::append_json_bool(text, !result.audio_tail_damaged);
  text += ",\"audio_scan_end_us\":";
  core::append_json_integer(text, result.audio_scan_end_us);
  text += ",\"audio_decoder_error\":";
  core::append_json_integer(text, result.audio_decoder_error);
  text += ",\"warning\":\"";
  text += result.warning;
  text += "\"}";
  return text;
}

std::string detect_ad_transitions(const std::filesystem::path& path, std::uint64_t start_frame,
                                  const DuVirudozidParameters& parameters, const AdFrameCallback& on_frame) {
  ScanResult result = scan_statistics(path, start_frame, scan_to_end, parameters, on_frame, true);
  if (result.hardware_failure) result = scan_statistics(path, start_frame, scan_to_end, parameters, on_frame, false);
  return transitions_report(result, start_frame, parameters);
}

std::string detect_ad_transitions(const std::filesystem::path& path, std::uint64_t start_frame, double scene_threshold,
                                  double black_level, std::uint64_t minimum_frame_spacing,
                                  const std::function<void(std::uint64_t)>& progress) {
  DuVirudozidParameters parameters;
  parameters.scene_threshold = scene_threshold;
  parameters.average_black_level = black_level;
  parameters.peak_black_level = 1.0;
  parameters.contrast_threshold = 1.0;
  parameters.minimum_frame_spacing = minimum_frame_spacing;
  parameters.region = AdScanRegion{0.1, 0.1, 0.1, 0.1};
  AdFrameCallback on_frame;
  if (progress) on_frame = [&progress](const AdFrameStatistics& record) { progress(record.frame); };
  return detect_ad_transitions(path, start_frame, parameters, on_frame);
}

}  // namespace veltrane::media
