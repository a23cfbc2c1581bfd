#pragma once
// `--source-identity` (fingerprint of a source file) and `--trimmed-file-copy`
// (a byte range of a file copied into a new file that replaces the destination
// only once it is complete).

#include "worker/dispatch.h"

namespace veltrane::worker {

// veltrane-worker --source-identity --input PATH
int run_source_identity(const ModeOptions& options);

// veltrane-worker --trimmed-file-copy --input PATH --output PATH --start-byte N --byte-count N
int run_trimmed_file_copy(const ModeOptions& options);

}  // namespace veltrane::worker
