#pragma once
// Identification of this build and of the libraries it runs with, as the
// delivery lines report it.

#include <string>
#include <string_view>

namespace veltrane::worker {

// The worker's own version (the project version of the build).
std::string_view veltrane_version();

// The "dependency_versions" object: keys "veltrane", "ffmpeg", "x264", "x265",
// "libaom", "libvpx", "libdovi" in this order, each value the version actually
// linked into this build.
std::string dependency_versions_json();

}  // namespace veltrane::worker
