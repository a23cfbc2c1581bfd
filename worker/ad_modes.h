#pragma once
// Commercial-break detection from the command line: the scan with its progress
// lines, and the calibration of its black thresholds.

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

// --ad-calibrate --input PATH --first-frame N --end-frame N --region L,T,R,B --ip-only WORD
// The "ad-threshold-calibration-v1" report; exit 0 when it passed, else 5. A
// refused region: exit 2 with nothing printed.
int run_ad_calibrate(const ModeOptions& options);

}  // namespace veltrane::worker
