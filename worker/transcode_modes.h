#pragma once
// The transcoding modes.

#include "worker/dispatch.h"

namespace veltrane::worker {

// veltrane-worker --video-encoder-capabilities
int run_video_encoder_capabilities(const ModeOptions& options);

// veltrane-worker --video-transform --input SRC --output DST --first-frame F
//   --end-frame E [video option pairs]
int run_video_transform(const ModeOptions& options);

// veltrane-worker --audio-transform --input SRC --output DST [--codec WORD]
//   [--gain-db DB] [--bitrate BPS] [--sample-rate HZ] [--channels N]
int run_audio_transform(const ModeOptions& options);

// veltrane-worker --hardware-self-test --input SRC --start-frame F
//   --start-pts P --frames N
int run_hardware_self_test(const ModeOptions& options);

}  // namespace veltrane::worker
