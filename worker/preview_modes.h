#pragma once
// Single preview pictures outside a preview session: a decode report
// (`--preview`), a BGRA picture handed to the editor's window through the
// shared preview mapping (`--preview-shared`), and a BGRA picture written as a
// PPM image (`--preview-image`, `--preview-image-pts`).

#include "worker/dispatch.h"

namespace veltrane::worker {

// --preview --input PATH --frame N: the decoded-frame report; always exit 0.
int run_preview(const ModeOptions& options);

// --preview-shared --input PATH --frame N --mapping NAME [--pts P]
int run_preview_shared(const ModeOptions& options);

// --preview-image --input PATH --frame N --output FILE
int run_preview_image(const ModeOptions& options);

// --preview-image-pts --input PATH --frame N --pts P --output FILE
int run_preview_image_pts(const ModeOptions& options);

}  // namespace veltrane::worker
