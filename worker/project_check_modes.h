#pragma once
// Inspecting a saved project and recording its audio-validation status.

#include "worker/dispatch.h"

namespace veltrane::worker {

// --project-summary --project PATH
// The saved audio-validation status (escaped, as stored) and the first
// source's audio facts; "FAILED" with exit code 5 when the file does not read.
int run_project_summary(const ModeOptions& options);

// --validate-project --project PATH
// The saved audio adjustment and audio facts must hold first; then nine
// structural checks, "PASSED" only when the file reads and all hold.
int run_validate_project(const ModeOptions& options);

// --validate-project-audio --project PATH
// The first source's saved audio facts against its file.
int run_validate_project_audio(const ModeOptions& options);

// --update-project-audio-validation --project PATH --status TEXT
// Replaces (or adds) the saved status through an atomic replacement of the
// file: on any failure the old file stays byte for byte.
int run_update_project_audio_validation(const ModeOptions& options);

}  // namespace veltrane::worker
