#pragma once
// The transcoding modes.

#include "worker/dispatch.h"

namespace veltrane::worker {

// veltrane-worker --video-encoder-capabilities
int run_video_encoder_capabilities(const ModeOptions& options);

}  // namespace veltrane::worker
