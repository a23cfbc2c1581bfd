#pragma once
// The edit export modes: a source cut by a list of removed frame ranges
// (--export-edits), and the same driven by a saved single-source project
// (--export-project).

#include <cstdint>
#include <string>

#include "worker/mode_options.h"

namespace veltrane::worker {

// One "worker-export-progress-v1" line without its line feed. The phase text
// comes from other components and is escaped, so every line stays JSON.
std::string edit_export_progress_line(const char* phase, int percent, std::uint64_t scene, std::uint64_t scenes);

int run_export_edits(const ModeOptions& options);
int run_export_project(const ModeOptions& options);

}  // namespace veltrane::worker
