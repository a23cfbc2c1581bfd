#pragma once
// Commercial-break detection from the command line: the scan with its progress
// lines, and the calibration of its black thresholds.

#include <cstdint>
#include <optional>

#include "media/probe/stream_inventory.h"
#include "worker/dispatch.h"

namespace veltrane::worker {

// --ad-detect --input PATH --start-frame N --scene-threshold X, then at least
// two option pairs in any order (a repeated option overrides): --black-level
// or --average-black, --peak-black, --contrast, --minimum-frames, --region
// L,T,R,B, --ip-only, --black-detection, --scene-detection,
// --audio-channel-detection (words: "1" or "true", any other word false),
// --audio-stream (-1 or more), --priority (idle, below-normal, above-normal;
// any other word normal).
// "worker-ad-progress-v2" lines, then the "du-virudozid-v2" report; exit 0
// when it passed, else 5. An unknown option, a refused region or an audio
// stream below -1: exit 2 with nothing printed.
int run_ad_detect(const ModeOptions& options);

// --ad-detect-project --input PATH --project PATH --scene-threshold X, then at
// least two option pairs: those of --ad-detect with --minimum-seconds S
// (default 1, a negative value counts as 0) in place of --minimum-frames.
// Scans the whole source ("worker-ad-progress-v2" lines with the frame alone)
// and saves a "project-v1" of the source, one segment over all its frames and
// the markers as chapters; then the "worker-ad-project-v1" line, exit 0 when
// the project was saved, else 5. A scan that did not pass: its report, exit 5,
// no project. A project path that is the input: refused before the scan.
int run_ad_detect_project(const ModeOptions& options);

// The frame rate of the source's first video stream (its average rate, else
// its nominal rate, else 25/1; 25/1 without a video stream) and the least
// marker distance of `seconds` at that rate: ceil(rate x seconds), at least 1,
// saturating at the largest unsigned 64-bit value. Negative seconds count as 0.
struct AdMarkerSpacing {
  std::int64_t rate_num = 25;
  std::int64_t rate_den = 1;
  std::uint64_t frames = 1;
};
AdMarkerSpacing ad_marker_spacing(const std::optional<media::probe::FirstVideoStream>& video, double seconds);

// --ad-calibrate --input PATH --first-frame N --end-frame N --region L,T,R,B --ip-only WORD
// The "ad-threshold-calibration-v1" report; exit 0 when it passed, else 5. A
// refused region: exit 2 with nothing printed.
int run_ad_calibrate(const ModeOptions& options);

}  // namespace veltrane::worker
