#pragma once
// Frame maps of a source for the editor: `--source-info` (decoded frame index),
// `--intra-navigation` (its navigation projection) and `--index-sample` (a
// short timed decode). Each prints the service's text; exit 5 when it holds an
// "error" member.

#include "worker/dispatch.h"

namespace veltrane::worker {

// --source-info --input PATH [--index-decoder software|hardware]
int run_source_info(const ModeOptions& options);

// --intra-navigation --input PATH
int run_intra_navigation(const ModeOptions& options);

// --index-sample --input PATH --frames N --index-decoder software|hardware
int run_index_sample(const ModeOptions& options);

}  // namespace veltrane::worker
