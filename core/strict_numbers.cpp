/*
 * Reads decimal text into integers and doubles in four steps: skip leading white space, refuse a
 * plus sign, read the number, then look at what follows it. The integer parsers share one digit
 * loop that takes its upper limit from the caller, and checked_int narrows what checked_stoll
 * returns. Malformed text throws std::invalid_argument and a number that does not fit throws
 * std::out_of_range. Size is judged before the tail, so an integer that is both too large and
 * followed by letters is reported as out of range.
 */
#include "core/strict_numbers.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace veltrane::core {

namespace {

// A fixed set of six characters, so the answer depends neither on the locale nor on the sign of
// char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

bool only_space_from(std::string_view text, std::size_t pos) { return skip_space(text, pos) == text.size(); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at `pos` into `value`; false when the value passes `limit`
// (the remaining digits are then skipped). `pos` ends after the last digit.
bool accumulate_digits(std::string_view text, std::size_t& pos, std::uint64_t limit, std::uint64_t& value) {
  value = 0;
  bool in_range = true;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    if (!in_range) continue;
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tested before multiplying, so value * 10 + digit cannot wrap. With limit 9223372036854775807
    // and value 922337203685477580, a next digit 7 gives the bound 922337203685477580 and passes,
    // while 8 gives 922337203685477579 and is refused. The limit must be at least 9, or limit -
    // digit would itself wrap.
    if (value > (limit - digit) / 10) {
      in_range = false;
    } else {
      value = value * 10 + digit;
    }
  }
  return in_range;
}

}  // namespace

std::uint64_t checked_stoull(std::string_view text, bool allow_trailing) {
  std::size_t pos = skip_space(text, 0);
  // A minus is refused here, whereas std::stoull would accept "-1" and wrap it to a huge value.
  if (pos == text.size() || text[pos] == '+' || text[pos] == '-' || !is_digit(text[pos])) {
    throw std::invalid_argument("unsigned integer expected");
  }
  std::uint64_t value = 0;
  if (!accumulate_digits(text, pos, 18446744073709551615ull, value)) {
    throw std::out_of_range("unsigned integer is out of range");
  }
  if (allow_trailing || pos == text.size() || only_space_from(text, pos)) return value;
  throw std::invalid_argument("unexpected characters after unsigned integer");
}

std::int64_t checked_stoll(std::string_view text, bool allow_trailing) {
  std::size_t pos = skip_space(text, 0);
  if (pos == text.size() || text[pos] == '+') throw std::invalid_argument("signed integer expected");
  const bool negative = text[pos] == '-';
  if (negative) ++pos;
  // The digit must follow the minus directly: "-" and "- 5" are both refused.
  if (pos == text.size() || !is_digit(text[pos])) throw std::invalid_argument("signed integer expected");
  // The negative side reaches one further, so that the smallest 64-bit value can be read.
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  std::uint64_t magnitude = 0;
  if (!accumulate_digits(text, pos, limit, magnitude)) throw std::out_of_range("signed integer is out of range");
  if (!allow_trailing && pos != text.size() && !only_space_from(text, pos)) {
    throw std::invalid_argument("unexpected characters after signed integer");
  }
  // Negated while unsigned: the magnitude 9223372036854775808 has no positive signed counterpart,
  // so negating it after the cast would overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::int32_t checked_int(std::string_view text) {
  const std::int64_t value = checked_stoll(text, false);
  if (value < -2147483648ll || value > 2147483647ll) throw std::out_of_range("integer is out of range");
  return static_cast<std::int32_t>(value);
}

double checked_double(std::string_view text) {
  const std::size_t pos = skip_space(text, 0);
  if (pos == text.size() || text[pos] == '+') throw std::invalid_argument("number expected");
  double value = 0.0;
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  const auto result = std::from_chars(first, last, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) throw std::out_of_range("number is out of range");
  // from_chars also accepts "inf" and "nan"; the two comparisons are false for NaN, and one of
  // them is false for either infinity.
  if (result.ec != std::errc{} || result.ptr == first || !(value >= -1.7976931348623157e308 && value <= 1.7976931348623157e308)) {
    throw std::invalid_argument("finite number expected");
  }
  // from_chars stops at the first character it cannot use, so "1,5" and "0x10" are caught here,
  // after reading 1 and 0.
  if (!only_space_from(text, static_cast<std::size_t>(result.ptr - text.data()))) {
    throw std::invalid_argument("unexpected characters after number");
  }
  return value;
}

}  // namespace veltrane::core
