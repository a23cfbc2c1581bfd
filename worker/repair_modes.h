#pragma once
// Repair of a damaged broadcast recording (--raz-recover).

#include <string>

#include "worker/mode_options.h"

namespace veltrane::worker {

// One repair progress line without its line feed: the phase escaped, the
// fraction with at most six significant digits.
std::string repair_progress_line(const char* phase, double fraction);

int run_raz_recover(const ModeOptions& options);

}  // namespace veltrane::worker
