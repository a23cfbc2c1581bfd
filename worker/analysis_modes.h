#pragma once
// Read-only reports on a source for the editor: the container probe and the
// primary audio track.

#include "worker/dispatch.h"

namespace veltrane::worker {

// --probe --input PATH
// The "probe-v1" report, or the probe's error text with exit code 5.
int run_probe(const ModeOptions& options);

// --audio-info --input PATH
// The first audio stream's index, time base, sample rate and channel count;
// the FAILED line and exit code 5 when the file does not open or has no audio.
int run_audio_info(const ModeOptions& options);

}  // namespace veltrane::worker
