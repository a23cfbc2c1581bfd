#pragma once
// Modes that convert containers: streams copied into the container the
// output's extension names, and title clips made to match a recording.

#include "worker/mode_options.h"

namespace veltrane::worker {

// --multiplex: the streams of the '|'-separated --inputs (empty pieces
// skipped; fewer than two: exit 2, nothing printed) into --output.
int run_multiplex(const ModeOptions& options);

// --create-title: a title clip of the --bgra picture matching --reference;
// the report alone, exit 0 when it passed, else 5. Malformed numbers reach
// the outer handler (exit 2).
int run_create_title(const ModeOptions& options);

}  // namespace veltrane::worker
