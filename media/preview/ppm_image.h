#pragma once
// Preview pictures as binary PPM ("P6") image files.

#include <filesystem>

#include "core/preview_frame.h"

namespace veltrane::media::preview {

// Writes the BGRA picture (4 bytes a pixel, rows `stride` apart) as a P6 image
// at `target`: written whole into a work file beside it, every write checked,
// and moved over `target` only when complete. False on any failure (a folder
// that does not exist, a target that exists and is not a regular file, a full
// disk, a picture whose rows do not fit its pixels); `target` is then as it
// was and no work file is left.
bool write_ppm_image(const std::filesystem::path& target, const core::PreviewFrame& picture);

}  // namespace veltrane::media::preview
