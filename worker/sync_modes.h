#pragma once
// Small answers for the editor's playback logic: how far a video frame lies
// from the first audio packet and what the preview clock does about it
// (`--preview-sync`, `--sync-input`), the same from given numbers
// (`--sync-step`), and the next frame of a frame-by-frame transport
// (`--transport-step`).

#include "worker/dispatch.h"

namespace veltrane::worker {

inline constexpr int exit_no_audio_packet = 4;

// --preview-sync --input PATH --frame N [--pts P]: always exit 0.
int run_preview_sync(const ModeOptions& options);

// --sync-input --input PATH --frame N: exit 4 without an audio packet.
int run_sync_input(const ModeOptions& options);

// --sync-step with seven pairs of --audio-pts, --video-pts, --tolerance,
// --audio-num, --audio-den, --video-num, --video-den in any order.
int run_sync_step(const ModeOptions& options);

// --transport-step with five pairs of --frame, --frame-count, --in, --out,
// --hold in any order: exit 5 when the range is not valid.
int run_transport_step(const ModeOptions& options);

}  // namespace veltrane::worker
