#include "worker/container_export_modes.h"

#include <string>

#include "media/convert/elementary_demultiplex.h"
#include "worker/convert_modes.h"

namespace veltrane::worker {

int run_demultiplex(const ModeOptions& options) {
  const std::string& output = options.text("--output");
  return print_started_and_completed("{\"schema\":\"worker-elementary-demultiplex-v1\",\"event\":", output, [&] {
    return media::demultiplex_elementary_streams(options.text("--input"), output);
  });
}

}  // namespace veltrane::worker
