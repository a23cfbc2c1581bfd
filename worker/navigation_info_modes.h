#pragma once
// Navigation of a source for the editor's timeline: `--navigation-info` and
// `--navigation-progress`, and the service behind the control pipe's
// "navigation-info" command.

#include <string>

#include "worker/dispatch.h"

namespace veltrane::worker {

// The navigation of the source's first video stream, hardware decoding allowed.
// With a progress path, every progress text of a decoding pass is written to
// its ".partial" sibling and renamed over the path; a progress path (or its
// sibling) that names the source is refused with an error text.
std::string navigation_with_progress(const std::string& input, const std::string& progress_path);

// --navigation-info --input PATH [--index-decoder auto|software]
int run_navigation_info(const ModeOptions& options);

// --navigation-progress --input PATH --progress-file PATH
int run_navigation_progress(const ModeOptions& options);

}  // namespace veltrane::worker
