#pragma once
// Modes that deliver an exported media file.

#include "worker/mode_options.h"

namespace veltrane::worker {

// --export-range: frames [--first-frame, --end-frame) of --input into the
// Matroska file --output, every deliverable stream, no fade.
int run_export_range(const ModeOptions& options);

}  // namespace veltrane::worker
