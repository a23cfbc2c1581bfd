#pragma once
// The "du-virudozid-v2" and "ad-threshold-calibration-v1" reports as values,
// and their one writer each.

#include <cstdint>
#include <string>
#include <vector>

#include "media/analysis/ad_detection.h"

namespace veltrane::media::analysis {

struct AdTransitionsReport {
  bool passed = false;
  // Why the scan stopped; when set, the report holds nothing else.
  std::string error;
  // Which file and why, when the input is at fault: beside `error`, or in the
  // full report of a scan that found no picture.
  std::string detail;
  std::uint64_t start_frame = 0;
  std::string decode_backend;
  std::uint64_t scanned_frames = 0;
  std::uint64_t analyzed_frames = 0;
  std::uint64_t skipped_frames = 0;
  DuVirudozidParameters parameters;  // as asked, but for the audio stream
  std::int32_t audio_stream = -1;    // the scanned audio stream; -1 when none
  std::vector<AdFrameStatistics> markers;  // in frame order
  bool audio_scan_complete = true;
  std::int64_t audio_scan_end_us = 0;
  std::int32_t audio_decoder_error = 0;
  std::string warning;
};

struct AdCalibrationReport {
  bool passed = false;
  std::string error;  // set on failure; the report holds nothing else then
  std::string detail;  // which file and why, beside `error`, when the input is at fault
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame_exclusive = 0;
  std::uint64_t sampled_frames = 0;
  double average_black_level = 0.0;
  double peak_black_level = 0.0;
  double contrast_threshold = 0.0;
};

// One compact line; every fraction in fixed notation with 5 decimals.
std::string to_json(const AdTransitionsReport& report);
std::string to_json(const AdCalibrationReport& report);

}  // namespace veltrane::media::analysis
