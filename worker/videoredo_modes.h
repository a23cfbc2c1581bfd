#pragma once
// Edits exchanged with the outside editor VideoReDo through its project and
// batch files (the exchange itself is project/interchange's).

#include "worker/dispatch.h"

namespace veltrane::worker {

// --import-videoredo-project --project VPRJ --output PROJECT
// The VideoReDo project as a native project of kept segments and chapters.
int run_import_videoredo_project(const ModeOptions& options);

// --export-videoredo-project --project PROJECT --output VPRJ
// The native project's first source and kept segments as a VideoReDo project;
// exit 5 and no output when the source's frame map or the kept segments do
// not serve.
int run_export_videoredo_project(const ModeOptions& options);

// --create-videoredo-batch --project VPRJ --batch BATCH --output MEDIA
// A batch job rendering the VideoReDo project to MEDIA, with the output
// profile of MEDIA's extension and the path in the outside editor's form.
int run_create_videoredo_batch(const ModeOptions& options);

// --run-videoredo-batch --project BATCH [--output MEDIA]
// The batch job carried out here: a ZavodOvidod Fix as the picture-size
// filter (both sizes given) or as the whole-file export, any other job as an
// edit export of its cuts or scenes with its output profile's transforms.
// Exit 2 and no output for another option or an empty output; exit 5 and no
// output when the source's frame map does not serve the edit export.
int run_run_videoredo_batch(const ModeOptions& options);

}  // namespace veltrane::worker
