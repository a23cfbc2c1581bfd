/*
 * Runs the recovery of a recording, writing progress to standard output as JSON lines and then the
 * final report, whose passed flag is handed on with the text.
 */
#include "worker/repair_modes.h"

#include <cstdio>

#include "core/json_text.h"
#include "media/staging/recover_zavodovidod.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

std::string repair_progress_line(const char* phase, double fraction) {
  std::string line = R"({"schema":"worker-export-progress-v1","phase":")";
  // A null phase is written as an empty string.
  core::append_json_escaped(line, phase != nullptr ? phase : "");
  line += "\",\"fraction\":" + core::stream_number(fraction) + "}";
  return line;
}

int run_raz_recover(const ModeOptions& options) {
  const auto print_progress = [](const char* phase, double fraction) {
    const std::string line = repair_progress_line(phase, fraction) + "\n";
    // The line goes out with its line feed in one write and is flushed, so a reader on a pipe sees
    // progress while the recovery still runs.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  const media::staging::RecoveryReport report = media::staging::recover_zavodovidod(
      options.path("--input"), options.path("--output"), print_progress, options.find("--cancel-file").value_or(""));
  return print_mode_text(to_json(report), report.passed);
}

}  // namespace veltrane::worker
