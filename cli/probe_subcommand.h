#pragma once
// `probe`: the container probe's "probe-v1" line of one source file.

#include <string_view>

#include "cli/dispatch.h"

namespace veltrane::cli {

inline constexpr std::string_view probe_usage = "usage: veltrane-cli probe --input <source-file>";

int run_probe(const Arguments& args);

}  // namespace veltrane::cli
