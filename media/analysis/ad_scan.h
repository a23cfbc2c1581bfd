#pragma once
// The one scanning engine under commercial-break detection and its threshold
// calibration, and the pure rules around it. Included only by the detection's
// own sources and their tests.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "media/analysis/ad_detection.h"
#include "media/analysis/ad_detection_report.h"

namespace veltrane::media::analysis {

inline constexpr std::uint64_t scan_to_end = std::numeric_limits<std::uint64_t>::max();
inline constexpr int ad_image_width = 160;
inline constexpr int ad_image_height = 90;

struct ScanResult {
  std::vector<AdFrameStatistics> frames;       // analysed pictures in decode order
  std::vector<AdFrameStatistics> audio_marks;  // audio channel-count changes mapped to frames
  std::int32_t audio_stream = -1;              // the scanned audio stream; -1 when none
  std::string warning;
  std::uint64_t scanned_frames = 0;  // pictures at or after the start that reached the analysis
  std::uint64_t skipped_frames = 0;  // passed over by the I-and-P rule
  std::string decode_backend = "software";
  std::string error;  // the first failure's sentence; empty on success
  std::string detail;  // which file and why, when the input is at fault
  // The failure came after hardware frames were copied: a software scan may do better.
  bool hardware_failure = false;
  bool audio_tail_damaged = false;
  std::int64_t audio_scan_end_us = 0;
  std::int32_t audio_decoder_error = 0;
  // The video decoder opened on a hardware device; without that a repeat in
  // software would only repeat the same scan.
  bool hardware_decoder_opened = false;
};

// Scans frames [start_frame, end_frame) of the source's primary video stream
// (`end_frame` scan_to_end: to the end of the input). With audio channel
// detection the pictures are decoded from the first one whatever the start,
// and one audio stream with them. Failures are sentences in the result's
// `error`; nothing is thrown.
ScanResult scan_statistics(const std::filesystem::path& path, std::uint64_t start_frame, std::uint64_t end_frame,
                           const DuVirudozidParameters& parameters, const AdFrameCallback& on_frame,
                           bool allow_hardware);

// The analysed rectangle of the 160 x 90 image, half-open, never empty.
struct AnalysisRectangle {
  int left = 0;
  int top = 0;
  int right = 0;   // exclusive
  int bottom = 0;  // exclusive
};
AnalysisRectangle analysis_rectangle(const AdScanRegion& region);

// The black test of one picture's measures under the parameters.
bool is_black_picture(double average, double peak, double contrast, const DuVirudozidParameters& parameters);

// The picture markers of a scan, then its audio marks merged in, in frame order.
std::vector<AdFrameStatistics> transition_markers(const ScanResult& result, const DuVirudozidParameters& parameters);

// The "du-virudozid-v2" report of a finished scan (the failure alone when it
// recorded an error).
AdTransitionsReport transitions_report(const ScanResult& result, std::uint64_t start_frame,
                                       const DuVirudozidParameters& parameters);

// The element at lround((n - 1) * p) of the sorted values (no interpolation);
// 0 for no values.
double percentile(std::vector<double> values, double p);

// The "ad-threshold-calibration-v1" report of a finished calibration scan.
AdCalibrationReport calibration_report(const ScanResult& result, std::uint64_t first_frame, std::uint64_t end_frame);

}  // namespace veltrane::media::analysis
