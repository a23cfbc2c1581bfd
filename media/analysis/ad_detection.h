#pragma once
// Commercial-break detection ("Du-Virudozid"): cheap measures of every
// analysed picture (how dark it is, how much it differs from the previous
// one) turned into transition markers, and black thresholds calibrated from a
// chosen stretch of a recording. Both return their report as a value
// (ad_detection_report.h, which includes this header) and throw nothing of
// their own.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace veltrane::media::analysis {

// The part of the picture left out at each edge, as a fraction of the width
// (left, right) or the height (top, bottom).
struct AdScanRegion {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
};

struct DuVirudozidParameters {
  double scene_threshold = 0.3;        // scene score from which a picture is a scene change
  double average_black_level = 0.075;  // highest mean brightness of a black picture
  double peak_black_level = 0.2;       // highest peak brightness of a black picture
  double contrast_threshold = 0.15;    // highest brightness spread of a black picture
  std::uint64_t minimum_frame_spacing = 5;  // least distance between two picture markers
  AdScanRegion region;
  bool i_and_p_frames_only = false;
  bool black_detection = true;
  bool scene_detection = true;
  bool audio_channel_detection = false;
  std::int32_t audio_stream = -1;  // negative: the first audio stream
};

// The measures of one analysed picture (all fractions of full scale, 0 to 1).
struct AdFrameStatistics {
  std::uint64_t frame = 0;  // display-frame number
  std::int64_t pts = 0;     // in the video stream's time base; 0 when the picture has none
  double average = 0.0;
  double peak = 0.0;
  double contrast = 0.0;  // brightest minus darkest sample
  double score = 0.0;     // mean absolute difference to the previously analysed picture
  bool black = false;
  char picture_type = '?';  // 'I', 'P', 'B' or '?'
  std::int32_t channels_before = 0;
  std::int32_t channels_after = 0;  // above 0: an audio channel-count change at this frame
};

using AdFrameCallback = std::function<void(const AdFrameStatistics&)>;

struct AdTransitionsReport;
struct AdCalibrationReport;

// "du-virudozid-v2": scans from `start_frame` to the end of the source (in
// hardware when it can, once more in software when frames copied from the
// hardware failed), and reports the transitions. `on_frame` (may be empty)
// sees the first analysed picture, every 25th and, at the end, the last; with
// audio channel detection also every 25th decoded picture at or after the
// start (counted from the first picture of the file, measures 0).
AdTransitionsReport detect_ad_transitions(const std::filesystem::path& path, std::uint64_t start_frame,
                                          const DuVirudozidParameters& parameters, const AdFrameCallback& on_frame);

// The same detection with the black level alone deciding (peak and contrast
// tests open), 10 % left out at every edge; `progress` (may be empty) gets
// the frame numbers the main form reports.
AdTransitionsReport detect_ad_transitions(const std::filesystem::path& path, std::uint64_t start_frame,
                                          double scene_threshold, double black_level,
                                          std::uint64_t minimum_frame_spacing,
                                          const std::function<void(std::uint64_t)>& progress);

// "ad-threshold-calibration-v1": black thresholds a little above the 90th
// percentile of the measures of frames [first_frame, end_frame).
AdCalibrationReport calibrate_ad_thresholds(const std::filesystem::path& path, std::uint64_t first_frame,
                                            std::uint64_t end_frame, const AdScanRegion& region,
                                            bool i_and_p_frames_only);

}  // namespace veltrane::media::analysis
