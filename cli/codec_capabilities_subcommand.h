#pragma once
// `codec-capabilities`: which boundary decoders and encoders this FFmpeg build
// really has and opens.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_codec_capabilities(const Arguments& args);

}  // namespace veltrane::cli
