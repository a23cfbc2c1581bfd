#pragma once
// Loudness of one audio stream by ITU-R BS.1770 / EBU R128, over the whole
// stream or over the kept intervals of an edit: one "audio-loudness-v1" report
// (audio_loudness_report.h writes it).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/analysis/audio_loudness_report.h"
#include "media/analysis/loudness_rules.h"

namespace veltrane::media::analysis {

struct AudioLoudnessOptions {
  std::int32_t audio_stream = -1;  // -1: the lowest-numbered audio stream
  // [start, end) in microseconds from the timeline origin, sorted and
  // non-overlapping; empty: the whole stream.
  std::vector<KeptInterval> kept_intervals;
  // Absent: the container's start time (0 when it has none).
  std::optional<std::int64_t> timeline_origin_us;
  bool dual_mono = false;
};

using LoudnessProgress = std::function<void(double fraction)>;
using LoudnessCancel = std::function<bool()>;

// Decodes the stream, hands the kept samples to the meter as one gapless
// signal and reports integrated loudness, loudness range, sample peak and true
// peak. Damaged or inconsistent audio fails the scan rather than being
// skipped. Progress gets 0 once after validation, at most one value in 0..0.99
// per 200 ms, and 1 once before a successful report. Never throws for media.
AudioLoudnessReport audio_loudness_report(const std::string& path, const AudioLoudnessOptions& options,
                                          const LoudnessProgress& progress, const LoudnessCancel& cancel);

// FFmpeg's interrupt callback for the scan's input: `opaque` is the
// LoudnessCancel (may be empty); 1 when it answers true.
int interrupt_scan(void* opaque);

}  // namespace veltrane::media::analysis
