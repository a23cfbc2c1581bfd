#pragma once
// `join-mkv` and `validate-join`: the join of two video-only Matroska segments
// without re-encoding, and its audit.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_join_mkv(const Arguments& args);
int run_validate_join(const Arguments& args);

}  // namespace veltrane::cli
