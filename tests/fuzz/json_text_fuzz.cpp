// json_escape / json_unescape / json_field / parse_signed / parse_unsigned on arbitrary bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane::core;

namespace {

// Decimal form of a parsed integer text: sign kept, leading zeros dropped, "-0" is "0".
std::string canonical_decimal(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text == "0") negative = false;
  return (negative ? "-" : "") + std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Whatever the bytes, the escaped body is valid JSON string content and decodes
  // back to the input with ill-formed bytes replaced; well-formed input comes back whole.
  const std::string escaped = json_escape(text);
  const auto decoded = json_unescape(escaped);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(json_escape(*decoded) == escaped);
  if (escaped.find("\\u2028") == std::string::npos && escaped.find("\\u2029") == std::string::npos &&
      decoded->find("\xEF\xBF\xBD") == std::string::npos) {
    FUZZ_CHECK(*decoded == text);
  }

  // Unescaping arbitrary bytes either fails or gives text that escapes to a decodable body.
  if (const auto unescaped = json_unescape(text)) {
    FUZZ_CHECK(unescaped->size() <= text.size());
    FUZZ_CHECK(json_unescape(json_escape(*unescaped)) == unescaped);
  }

  // A field found in an object is no longer than the object; a written object reads back.
  for (const char* key : {"a", "schema", ""}) {
    if (const auto value = json_field(text, key)) FUZZ_CHECK(value->size() <= text.size());
  }
  const std::string object = "{\"k\":" + json_quote(text) + "}";
  FUZZ_CHECK(json_field(object, "k") == decoded);

  if (const auto value = parse_signed<long long>(text)) FUZZ_CHECK(std::to_string(*value) == canonical_decimal(text));
  if (const auto value = parse_unsigned<unsigned long long>(text)) {
    FUZZ_CHECK(std::to_string(*value) == canonical_decimal(text));
  }
  return 0;
}
