#pragma once
// Modes that deliver a file into any container or as elementary streams: the
// demultiplex into raw stream files.

#include "worker/mode_options.h"

namespace veltrane::worker {

// --demultiplex: --input split into elementary files named after --output;
// started and completed lines, exit 0 when the report passed, else 5.
int run_demultiplex(const ModeOptions& options);

}  // namespace veltrane::worker
