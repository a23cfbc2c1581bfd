/*
 * Prints the codec capability report and lets the passed rule decide the exit code.
 */
#include "cli/codec_capabilities_subcommand.h"

#include "cli/exit_rules.h"
#include "media/boundary/codec_capabilities.h"

namespace veltrane::cli {

int run_codec_capabilities(const Arguments&) {
  return print_with_passed_rule(media::boundary::codec_capabilities_report());
}

}  // namespace veltrane::cli
