/*
 * Derives black thresholds from a stretch of a recording: the range is scanned, each of three
 * measures is reduced to its 90th percentile, and a small margin is added. A scan that fails with
 * a hardware decoder open is run once more in software before the result is judged. Failures are
 * returned as a report with passed left false, not thrown.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "media/analysis/ad_scan.h"

namespace veltrane::media::analysis {

namespace {

AdCalibrationReport failed_calibration(const char* error, std::string detail = {}) {
  AdCalibrationReport report;
  report.error = error;
  report.detail = std::move(detail);
  return report;
}

// A scan without an error that counted no picture is a failure too, and so can also lead to the
// software repeat.
bool scan_failed(const ScanResult& result) { return !result.error.empty() || result.scanned_frames == 0; }

}  // namespace

// Nearest rank without interpolation, on a copy that may be sorted. For 11 values and p 0.9 the
// index is lround(10 * 0.9) = 9, the second largest. An index outside the list is held at its
// ends.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t last = values.size() - 1;
  const long index = std::lround(static_cast<double>(last) * p);
  return values[std::min(static_cast<std::size_t>(std::max(index, 0L)), last)];
}

AdCalibrationReport calibration_report(const ScanResult& result, std::uint64_t first_frame, std::uint64_t end_frame) {
  if (!result.error.empty() || result.frames.empty()) return failed_calibration("analysis failed", result.detail);
  std::vector<double> averages;
  std::vector<double> peaks;
  std::vector<double> contrasts;
  averages.reserve(result.frames.size());
  peaks.reserve(result.frames.size());
  contrasts.reserve(result.frames.size());
  for (const AdFrameStatistics& frame : result.frames) {
    averages.push_back(frame.average);
    peaks.push_back(frame.peak);
    contrasts.push_back(frame.contrast);
  }
  // The margin lets pictures slightly brighter than the sample still count as black: 0.06 with
  // margin 0.01 gives 0.07, and 0.99 with 0.02 is held at 1.0.
  const auto threshold = [](double value, double margin) { return std::clamp(value + margin, 0.0, 1.0); };
  AdCalibrationReport report;
  report.passed = true;
  report.first_frame = first_frame;
  report.end_frame_exclusive = end_frame;
  report.sampled_frames = result.frames.size();
  report.average_black_level = threshold(percentile(std::move(averages), 0.9), 0.01);
  report.peak_black_level = threshold(percentile(std::move(peaks), 0.9), 0.02);
  report.contrast_threshold = threshold(percentile(std::move(contrasts), 0.9), 0.02);
  return report;
}

AdCalibrationReport calibrate_ad_thresholds(const std::filesystem::path& path, std::uint64_t first_frame,
                                            std::uint64_t end_frame, const AdScanRegion& region,
                                            bool i_and_p_frames_only) {
  if (end_frame <= first_frame) {
    return failed_calibration("selection is empty", "The frame range from " + std::to_string(first_frame) + " to " +
                                                        std::to_string(end_frame) +
                                                        (end_frame == first_frame ? " is empty" : " is reversed") +
                                                        ": the end frame must lie after the first frame");
  }
  // Black and scene detection keep their default of true; with both off the scan would count
  // pictures without measuring them. Audio detection stays off, which lets the scan seek to the
  // first frame instead of decoding from the beginning.
  DuVirudozidParameters parameters;
  parameters.region = region;
  parameters.i_and_p_frames_only = i_and_p_frames_only;
  ScanResult result = scan_statistics(path, first_frame, end_frame, parameters, {}, true);
  // A software repeat only differs from a scan whose decoder was on hardware.
  if (scan_failed(result) && result.hardware_decoder_opened) {
    // Replaces the whole result, so nothing of the hardware attempt, its error included, reaches
    // the report.
    result = scan_statistics(path, first_frame, end_frame, parameters, {}, false);
  }
  // calibration_report would refuse an empty list as well, but without a sentence naming the file.
  if (result.error.empty() && result.frames.empty()) {
    return failed_calibration("analysis failed",
                              "input " + path.string() + " holds no picture of the range: it ends or breaks off first");
  }
  return calibration_report(result, first_frame, end_frame);
}

}  // namespace veltrane::media::analysis
