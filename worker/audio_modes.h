#pragma once
// Audio for the editor's window: playback on the sound device with the
// played position as progress lines (`--play-audio`), and the waveform strip
// of a time range (`--audio-waveform`).

#include <string>

#include "worker/dispatch.h"

namespace veltrane::worker {

// --play-audio --input PATH --start-us S [--cancel-file F] [--volume-file F]
// [--end-us E] [--audio-stream N] [--gain-db G]: exit 0 when the playback
// passed or was cancelled, else 5; an unknown option exits 2.
int run_play_audio(const ModeOptions& options);

// --audio-waveform --input PATH --start-us S --end-us E --buckets B
int run_audio_waveform(const ModeOptions& options);

// The volume a volume file sets: its number (percent) / 100 within 0..1; 1.0
// for an empty path, a missing, unreadable, non-regular or larger than 64
// bytes file, or text that does not begin with a number.
double read_volume_file(const std::string& path);

}  // namespace veltrane::worker
