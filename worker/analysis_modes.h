#pragma once
// Read-only reports on a source for the editor: the container probe, the
// primary audio track and the loudness of an audio stream.

#include "worker/dispatch.h"

namespace veltrane::worker {

// --probe --input PATH
// The "probe-v1" report, or the probe's error text with exit code 5.
int run_probe(const ModeOptions& options);

// --audio-info --input PATH
// The first audio stream's index, time base, sample rate and channel count;
// the FAILED line and exit code 5 when the file does not open or has no audio.
int run_audio_info(const ModeOptions& options);

// --audio-loudness --input PATH [--audio-stream N] [--timeline-origin-us US]
//   [--cancel-file PATH] [--dual-mono true|false] [--ranges-us S:E,...]...
// Progress lines, then the "audio-loudness-v1" report; exit 0 when it passed
// or was cancelled, else 5. An unknown option, a bad --dual-mono word, a range
// without ':' or an empty range list: exit 2 with nothing printed.
int run_audio_loudness(const ModeOptions& options);

}  // namespace veltrane::worker
