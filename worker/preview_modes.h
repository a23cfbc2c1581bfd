#pragma once
// Single preview pictures outside a preview session: a decode report
// (`--preview`), a BGRA picture handed to the editor's window through the
// shared preview mapping (`--preview-shared`), and a BGRA picture written as a
// PPM image (`--preview-image`, `--preview-image-pts`), a strip of thumbnails
// as PPM images (`--thumbnail-strip-pts`), and the scrubbing sessions fed
// through standard input (`--preview-session`, `--thumbnail-session`,
// `--preview-session-progressive`).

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

// --thumbnail-strip-pts --input PATH --frames N:P,... --output-dir DIR: 0.ppm,
// 1.ppm, ... 320 pixels wide, in list order.
int run_thumbnail_strip_pts(const ModeOptions& options);

// --preview-session --input PATH [--cancel-file FILE]: full-size pictures.
int run_preview_session(const ModeOptions& options);

// --thumbnail-session --input PATH --cancel-file FILE: pictures 320 wide.
int run_thumbnail_session(const ModeOptions& options);

// --preview-session-progressive --input PATH --cancel-file FILE: an earlier
// picture met on the way is published first.
int run_preview_session_progressive(const ModeOptions& options);

}  // namespace veltrane::worker
