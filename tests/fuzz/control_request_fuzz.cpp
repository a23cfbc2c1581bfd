// The control pipe's request reader on arbitrary text: it never reads past the
// text, an accepted request is one object, and what it read, written back
// compactly, reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "tests/fuzz/fuzz_check.h"
#include "worker/control_request.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const worker::ControlRequest request = worker::read_control_request(text);
  FUZZ_CHECK(request.command.size() + request.input.size() + request.progress_path.size() <= text.size());
  if (!request.schema_accepted) return 0;
  FUZZ_CHECK(text.find('{') != std::string_view::npos && text.find_last_of('}') != std::string_view::npos);
  const std::string written = "{\"schema\":\"control-request-v1\",\"id\":" + std::to_string(request.id) +
                              ",\"command\":" + core::json_quote(request.command) +
                              ",\"input\":" + core::json_quote(request.input) +
                              ",\"progress_path\":" + core::json_quote(request.progress_path) + "}";
  const worker::ControlRequest again = worker::read_control_request(written);
  FUZZ_CHECK(again.schema_accepted && again.id == request.id && again.command == request.command &&
             again.input == request.input && again.progress_path == request.progress_path);
  return 0;
}
