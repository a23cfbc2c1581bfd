#pragma once
// `copy-mkv`, `validate-copy-mkv`, `export-mkv`: the whole-file copy to Matroska,
// its audit, and the audited export that never replaces an existing file.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_copy_mkv(const Arguments& args);
int run_validate_copy_mkv(const Arguments& args);
int run_export_mkv(const Arguments& args);

}  // namespace veltrane::cli
