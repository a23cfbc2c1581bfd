// The worker's strict number parsers on arbitrary text: they return or throw one of
// the standard exceptions, and what they accept prints back as the digits given.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "core/strict_numbers.h"

using namespace veltrane;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string without_leading_zeros(std::string_view digits) {
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits == "0") negative = false;
  return (negative ? "-" : "") + std::string(digits);
}

template <typename Parse>
void expect_standard_failure_or(Parse parse) {
  try {
    parse();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  expect_standard_failure_or([&] {
    const auto value = core::checked_stoull(text, false);
    FUZZ_CHECK(std::to_string(value) == without_leading_zeros(trimmed(text)));
  });
  expect_standard_failure_or([&] {
    const auto value = core::checked_stoll(text, false);
    FUZZ_CHECK(std::to_string(value) == without_leading_zeros(trimmed(text)));
  });
  expect_standard_failure_or([&] {
    const auto strict = core::checked_stoull(text, false);
    FUZZ_CHECK(core::checked_stoull(text, true) == strict);  // a strict success is also a loose one
  });
  expect_standard_failure_or([&] {
    const auto value = core::checked_int(text);
    FUZZ_CHECK(value == core::checked_stoll(text, false));
  });
  expect_standard_failure_or([&] {
    const double value = core::checked_double(text);
    FUZZ_CHECK(value == value && value - value == 0.0);  // finite
  });
  return 0;
}
