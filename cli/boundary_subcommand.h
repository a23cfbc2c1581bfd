#pragma once
// `encode-boundary`: re-encodes display frames [F, E) of a source's video into
// a video-only Matroska segment and prints the boundary encode report.
// `validate-boundary`: audits such a segment against its source and the
// expected frame count and prints the boundary validation report.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_encode_boundary(const Arguments& args);
int run_validate_boundary(const Arguments& args);

}  // namespace veltrane::cli
