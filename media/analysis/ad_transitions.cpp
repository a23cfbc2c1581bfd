/*
 * Turns the result of a finished scan into a report of transition markers, and runs the whole
 * detection from a path. The full detection scans, repeats the scan in software when hardware
 * decoding failed late, then builds the report, whose markers come from the pictures with the
 * audio marks merged in. A shorter form takes a few loose settings and forwards to it. Nothing is
 * kept between calls.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "media/analysis/ad_scan.h"

namespace veltrane::media::analysis {

std::vector<AdFrameStatistics> transition_markers(const ScanResult& result, const DuVirudozidParameters& parameters) {
  std::vector<AdFrameStatistics> markers;
  // A NaN scene threshold switches the scene test off altogether; other values are held to 0.01 to
  // 1.0, so a threshold of 0 cannot make every picture a scene change.
  const bool scene_usable = !std::isnan(parameters.scene_threshold);
  const double scene_threshold = scene_usable ? std::clamp(parameters.scene_threshold, 0.01, 1.0) : 0.0;
  const std::uint64_t spacing = std::max<std::uint64_t>(parameters.minimum_frame_spacing, 1);
  bool has_previous = false;
  bool previous_black = false;
  for (const AdFrameStatistics& frame : result.frames) {
    const bool black_change = parameters.black_detection && frame.black != previous_black;
    const bool scene_change = parameters.scene_detection && scene_usable && frame.score >= scene_threshold;
    // The first picture is never marked, as it has nothing to change from. Spacing counts from the
    // last accepted picture marker: with spacing 10 and a marker at 100, a change at 105 is
    // dropped and one at 110 is kept.
    if (has_previous && (black_change || scene_change) &&
        (markers.empty() || frame.frame - markers.back().frame >= spacing)) {
      markers.push_back(frame);
    }
    // Updated even when spacing dropped the change, so a dropped switch to black is not marked
    // late by the next black picture.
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
  // Audio marks without a matching picture were appended behind the picture markers, whatever
  // their frame, and need sorting into place.
  std::stable_sort(markers.begin(), markers.end(),
                   [](const AdFrameStatistics& a, const AdFrameStatistics& b) { return a.frame < b.frame; });
  return markers;
}

AdTransitionsReport transitions_report(const ScanResult& result, std::uint64_t start_frame,
                                       const DuVirudozidParameters& parameters) {
  AdTransitionsReport report;
  if (!result.error.empty()) {
    report.error = result.error;
    report.detail = result.detail;
    return report;
  }
  // A scan with pictures but no transitions still passes; one that saw no picture does not.
  report.passed = result.scanned_frames > 0;
  report.start_frame = start_frame;
  report.decode_backend = result.decode_backend;
  report.scanned_frames = result.scanned_frames;
  report.analyzed_frames = result.frames.size();
  report.skipped_frames = result.skipped_frames;
  report.parameters = parameters;
  report.audio_stream = result.audio_stream;
  report.markers = transition_markers(result, parameters);
  report.audio_scan_complete = !result.audio_tail_damaged;
  report.audio_scan_end_us = result.audio_scan_end_us;
  report.audio_decoder_error = result.audio_decoder_error;
  report.warning = result.warning;
  return report;
}

AdTransitionsReport detect_ad_transitions(const std::filesystem::path& path, std::uint64_t start_frame,
                                          const DuVirudozidParameters& parameters, const AdFrameCallback& on_frame) {
  ScanResult result = scan_statistics(path, start_frame, scan_to_end, parameters, on_frame, true);
  // The second result replaces the first entirely, and the repeat starts again at start_frame with
  // the same callback, so it can hear of a frame twice.
  if (result.hardware_failure) result = scan_statistics(path, start_frame, scan_to_end, parameters, on_frame, false);
  AdTransitionsReport report = transitions_report(result, start_frame, parameters);
  // A scan that saw no picture fails without an error of its own: the file
  // holds none from the start frame on (cut short, or the start lies past its end).
  if (!report.passed && report.error.empty()) {
    report.detail = "input " + path.string() + " holds no picture from frame " + std::to_string(start_frame) +
                    " on: it ends or breaks off first";
  }
  return report;
}

AdTransitionsReport detect_ad_transitions(const std::filesystem::path& path, std::uint64_t start_frame,
                                          double scene_threshold, double black_level,
                                          std::uint64_t minimum_frame_spacing,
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

}  // namespace veltrane::media::analysis
