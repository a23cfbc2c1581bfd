#pragma once
// JSON text functions. Every JSON text the programs write is built by
// concatenation through these; JSON read back from our own files is read one
// key at a time with json_field. No document tree exists anywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace veltrane::core {

// Body of a JSON string for `text` (no surrounding quotes). Ill-formed UTF-8
// bytes become U+FFFD one byte at a time; U+2028/U+2029 are escaped.
std::string json_escape(std::string_view text);
// Appends json_escape(text) to `output`, for long texts built in one string.
void append_json_escaped(std::string& output, std::string_view text);

// A quotation mark, json_escape(text), a quotation mark.
std::string json_quote(std::string_view text);

// Shortest round-trip-safe form with 17 significant digits; "null" when not finite.
std::string json_number(double value);

// General notation with `significant_digits` digits, trailing zeros dropped,
// independent of the locale (what printf's %g writes); inf, -inf and nan as
// a stream writes them. The one writer of the reports' general-form numbers.
std::string general_number(double value, int significant_digits);

// The form a default output stream writes, independent of the locale: general
// notation with six significant digits, trailing zeros dropped (0.5, 12.3457,
// 1.23457e+06, 29.9703); inf, -inf and nan as the stream writes them.
std::string stream_number(double value);

// Fixed notation with `decimals` digits after the point, independent of the
// locale (what a stream in fixed mode with that precision writes: 0.30000,
// 1.00000); inf, -inf and nan as the stream writes them. The one writer of the
// reports' fixed-form numbers.
std::string fixed_number(double value, int decimals);

// Appends the decimal form of an integer (a JSON number) to `output`.
void append_json_bool(std::string& output, bool value);  // true / false
void append_json_integer(std::string& output, std::int64_t value);
void append_json_unsigned(std::string& output, std::uint64_t value);

// Decodes the body of a JSON string; empty optional when the body is invalid.
std::optional<std::string> json_unescape(std::string_view body);

// Value of `key` in one flat JSON object. Strings are decoded, bare tokens are
// returned as written. Empty when the key is absent, repeated, or the text is
// not a well-formed flat object (nested values are refused).
std::optional<std::string> json_field(std::string_view text, std::string_view key);
// json_field of each of `keys`, in their order, read in one pass over `text`.
std::vector<std::optional<std::string>> json_fields(std::string_view text, std::span<const std::string_view> keys);

namespace json_detail {
void append_utf8(std::string& output, std::uint32_t code_point);

// Length (2..4) of a well-formed UTF-8 sequence starting at text[pos] with a
// byte >= 0x80, and its code point; 0 when the bytes there are not one.
std::size_t well_formed_utf8(std::string_view text, std::size_t pos, std::uint32_t& code_point);

std::optional<std::uint64_t> parse_magnitude(std::string_view digits, std::uint64_t limit);
}  // namespace json_detail

// Silent decimal parsers for field texts: optional '-' (signed only), digits
// only, nothing else, in range. Instantiated for 64-bit integers.
template <typename T>
std::optional<T> parse_signed(std::string_view text) {
  static_assert(std::is_signed_v<T> && sizeof(T) == 8);
  if (text.empty() || text.front() == '+') return std::nullopt;
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  auto magnitude = json_detail::parse_magnitude(text, limit);
  if (!magnitude) return std::nullopt;
  if (negative) return static_cast<T>(0 - *magnitude);  // two's complement wrap is exact here
  return static_cast<T>(*magnitude);
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  static_assert(std::is_unsigned_v<T> && sizeof(T) == 8);
  auto magnitude = json_detail::parse_magnitude(text, 18446744073709551615ull);
  if (!magnitude) return std::nullopt;
  return static_cast<T>(*magnitude);
}

}  // namespace veltrane::core
