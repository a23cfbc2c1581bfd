#include "cli/copy_subcommands.h"

#include "cli/exit_rules.h"
#include "media/copy/copy_audit.h"
#include "media/copy/mkv_copy.h"
#include "media/copy/mkv_export.h"

namespace veltrane::cli {

// Each row fixes --input at argv[2] and --output at argv[4].
int run_copy_mkv(const Arguments& args) {
  return print_with_error_rule(media::copy::copy_mkv_packets(args[3], args[5]));
}

int run_validate_copy_mkv(const Arguments& args) {
  return print_with_passed_rule(media::copy::validate_mkv_copy(args[3], args[5]));
}

int run_export_mkv(const Arguments& args) { return print_with_passed_rule(media::copy::export_mkv(args[3], args[5])); }

}  // namespace veltrane::cli
