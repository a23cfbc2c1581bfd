#include "cli/probe_subcommand.h"

#include <exception>
#include <filesystem>
#include <string>

#include "cli/exit_rules.h"
#include "media/probe/container_probe.h"

namespace veltrane::cli {

int run_probe(const Arguments& args) {
  try {
    // A file FFmpeg cannot open or read comes back as an "error" report: that
    // is a failed probe, not a result.
    return print_with_error_rule(media::probe::probe_container(std::filesystem::path(args[3])));
  } catch (const std::exception& error) {
    // A path that is not a regular file is refused by the fingerprint.
    print_error_line(std::string("probe failed: ") + error.what());
    return 4;
  }
}

}  // namespace veltrane::cli
