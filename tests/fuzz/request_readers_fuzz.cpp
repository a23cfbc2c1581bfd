// The loose JSON readers on arbitrary text: they never throw, never read past the
// text, and what they return is made of bytes of the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "core/loose_json_readers.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks a window end, the rest is the text.
  const std::uint64_t window = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const char* key : {"a", "status", "frames"}) {
    FUZZ_CHECK(core::json_string(text, key).size() <= text.size());
    (void)core::json_bool(text, key, false);
    (void)core::json_int(text, key, 0);
    FUZZ_CHECK(core::json_int_array(text, key).size() <= text.size());
    FUZZ_CHECK(core::json_uint_array(text, key, 0, window).size() <= text.size());
    FUZZ_CHECK(core::json_uints(text, 0, text.size(), key).size() <= text.size());
    std::size_t total = 0;
    for (const auto& value : core::json_values(text, window / 2, text.size() - window / 4, key)) {
      FUZZ_CHECK(text.find(value) != std::string::npos);
      total += value.size();
    }
    FUZZ_CHECK(total <= text.size());
  }
  (void)core::report_status_is(text, "PASSED");
  return 0;
}
