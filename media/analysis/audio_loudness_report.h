#pragma once
// The "audio-loudness-v1" report as a value, and its one writer.

#include <cstdint>
#include <string>

#include "media/analysis/loudness_rules.h"

namespace veltrane::media::analysis {

enum class AudioLoudnessStatus { passed, failed, cancelled };

struct AudioLoudnessReport {
  AudioLoudnessStatus status = AudioLoudnessStatus::failed;
  std::string reason;  // why a scan failed or was cancelled
  std::string detail;  // for an input that did not open: which file and why; empty otherwise
  // The measurement; written only when the scan passed.
  bool kept_audio = false;  // kept intervals were measured, not the whole stream
  std::int64_t stream = -1;
  std::int64_t sample_rate = 0;
  std::int64_t channels = 0;
  std::int64_t timeline_origin_us = 0;
  std::int64_t sample_frames = 0;
  double measured_seconds = 0.0;
  bool dual_mono = false;
  LoudnessPublication published{};
};

// One compact line; numbers have ten significant digits, null when not finite.
std::string to_json(const AudioLoudnessReport& report);

}  // namespace veltrane::media::analysis
