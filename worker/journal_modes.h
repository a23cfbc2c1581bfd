#pragma once
// The project journal's modes: recording edit snapshots, exports and audio
// validations, and reading back the latest snapshot and the export history.

#include "worker/dispatch.h"

namespace veltrane::worker {

// --record-edit-snapshot --journal PATH --source-uuid TEXT --frame-count N --cuts LIST
//   --streams LIST --chapters LIST [pairs]
// Appends one snapshot; "PASSED", or "FAILED" with exit code 5. A malformed
// value or audio settings outside the project's limits: exit code 2, no output.
int run_record_edit_snapshot(const ModeOptions& options);

// --latest-edit-snapshot --journal PATH
// The last valid snapshot, or the status "NONE"; exit code 0.
int run_latest_edit_snapshot(const ModeOptions& options);

// --record-export --input PATH --output PATH --first-frame N --end-frame N --journal PATH
int run_record_export(const ModeOptions& options);

// --export-history --journal PATH
// The export and audio-validation records as one array; exit code 5 when
// the journal cannot be opened or read to its end.
int run_export_history(const ModeOptions& options);

// --record-audio-validation --journal PATH --status TEXT
int run_record_audio_validation(const ModeOptions& options);

}  // namespace veltrane::worker
