// The preview session's request lines on arbitrary text: what parses is three
// tokens that print back to a line parsing to the same request, with the same
// name; "quit" is never a request.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "worker/preview_request.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = worker::parse_preview_request(line);
  if (!request) return 0;
  FUZZ_CHECK(line != "quit");
  FUZZ_CHECK(!request->name.empty() && request->name.size() <= 200);
  FUZZ_CHECK(line.find(request->name) != std::string_view::npos);
  const std::string printed = worker::preview_request_line(*request);
  FUZZ_CHECK(std::count(printed.begin(), printed.end(), ' ') == 2);
  FUZZ_CHECK(worker::parse_preview_request(printed) == request);
  return 0;
}
