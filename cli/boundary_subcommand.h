#pragma once
// `encode-boundary`: re-encodes display frames [F, E) of a source's video into
// a video-only Matroska segment and prints the boundary encode report.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_encode_boundary(const Arguments& args);

}  // namespace veltrane::cli
