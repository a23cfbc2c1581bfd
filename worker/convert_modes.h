#pragma once
// Modes that convert containers: streams copied into the container the
// output's extension names.

#include "worker/mode_options.h"

namespace veltrane::worker {

// --multiplex: the streams of the '|'-separated --inputs (empty pieces
// skipped; fewer than two: exit 2, nothing printed) into --output.
int run_multiplex(const ModeOptions& options);

}  // namespace veltrane::worker
