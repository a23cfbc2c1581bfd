#include "worker/convert_modes.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/loose_json_readers.h"
#include "core/paths.h"
#include "media/convert/elementary_multiplex.h"
#include "worker/completion_fields.h"
#include "worker/mode_output.h"

namespace veltrane::worker {
namespace {

std::vector<std::string> split_input_list(const std::string& value) {
  std::vector<std::string> inputs;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t bar = value.find('|', start);
    const std::size_t end = bar == std::string::npos ? value.size() : bar;
    if (end > start) inputs.push_back(value.substr(start, end - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return inputs;
}

}  // namespace

int run_multiplex(const ModeOptions& options) {
  const std::vector<std::string> inputs = split_input_list(options.text("--inputs"));
  if (inputs.size() < 2) return exit_invalid_request;
  const std::string& output = options.text("--output");
  constexpr const char* schema = "{\"schema\":\"worker-elementary-multiplex-v1\",\"event\":";
  std::fputs(schema, stdout);
  std::fputs("\"started\"}\n", stdout);
  std::fflush(stdout);
  const std::string report = media::multiplex_elementary_streams(inputs, output, media::MpegTsMuxOptions{});
  const bool passed = core::report_status_is(report, "PASSED");
  std::string line = schema;
  line += "\"completed\",\"status\":\"";
  line += passed ? "PASSED" : "FAILED VALIDATION";
  line += "\",\"report\":" + report;
  line += export_completion_fields(passed, core::normalized_file_path(output), nullptr);
  line += "}";
  return print_mode_text(line, passed);
}

}  // namespace veltrane::worker
