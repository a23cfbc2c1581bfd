#pragma once
// The time-window copy of a frame range and its audit: copy-mkv-timed-range,
// copy-mkv-range (the same copy with a handler of its own), and
// validate-mkv-timed-range / validate-range-mkv (the same audit under two
// sets of option words); export-range-mkv, the frame-accurate range export.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_copy_mkv_timed_range(const Arguments& args);
int run_copy_mkv_range(const Arguments& args);
int run_validate_mkv_timed_range(const Arguments& args);
int run_export_range_mkv(const Arguments& args);

}  // namespace veltrane::cli
