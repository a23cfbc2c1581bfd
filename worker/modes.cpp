#include "worker/modes.h"

#include <vector>

#include "worker/identity_modes.h"

namespace veltrane::worker {

namespace {

// A mode of exactly `count` arguments with its option names at positions 2, 4, ...
ModeSpec exact_mode(std::string_view word, std::size_t count, std::vector<std::string_view> fixed,
                    ModeHandler handler) {
  ModeSpec mode;
  mode.word = word;
  mode.form = ArgumentForm::exact;
  mode.count = count;
  mode.fixed = std::move(fixed);
  mode.handler = handler;
  return mode;
}

}  // namespace

std::span<const ModeSpec> worker_modes() {
  static const std::vector<ModeSpec> modes = {
      // Identity and maintenance.
      exact_mode("--source-identity", 4, {"--input"}, run_source_identity),
      exact_mode("--trimmed-file-copy", 10, {"--input", "--output", "--start-byte", "--byte-count"},
                 run_trimmed_file_copy),
  };
  return modes;
}

}  // namespace veltrane::worker
