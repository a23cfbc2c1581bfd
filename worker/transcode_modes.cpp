#include "worker/transcode_modes.h"

#include "media/transcode/encoder_capabilities.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

// The report always passes: an encoder that cannot open is a false in its row.
int run_video_encoder_capabilities(const ModeOptions&) {
  return print_mode_text(media::video_encoder_capabilities_report(), true);
}

}  // namespace veltrane::worker
