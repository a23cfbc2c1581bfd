#pragma once
// Clean-up of an output that a fixture writer failed to complete.

#include <filesystem>

namespace veltrane::cli {

// Removes `path` when it names a regular file (never a device, folder or
// link target); errors of the removal are ignored.
void remove_partial_output(const std::filesystem::path& path);

}  // namespace veltrane::cli
