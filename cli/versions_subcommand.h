#pragma once
// `--versions`: what this build of veltrane-cli is and runs with.

#include <string>

#include "cli/dispatch.h"

namespace veltrane::cli {

// Ten lines, each ended by a line feed: the tool, ffmpeg, x264, x265, libaom,
// libvpx, libdovi, qt, renderer and tests, each word followed by what this
// build links (the libraries' own version texts, as the worker reports them).
std::string versions_text();

int run_versions(const Arguments& args);

}  // namespace veltrane::cli
