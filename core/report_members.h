#pragma once
// Members of the compact JSON report objects, appended to one growing text:
// the separator ('{' before the first member, ',' after it; ',' when not
// given), the quoted key, a colon and the value. Keys are plain identifiers
// written as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::core {

void append_key(std::string& json, char separator, std::string_view key);
void append_key(std::string& json, std::string_view key);

// A quoted, escaped string value.
void append_string_value(std::string& json, std::string_view value);

void append_string_member(std::string& json, char separator, std::string_view key, std::string_view value);
void append_string_member(std::string& json, std::string_view key, std::string_view value);
void append_unsigned_member(std::string& json, char separator, std::string_view key, std::uint64_t value);
void append_unsigned_member(std::string& json, std::string_view key, std::uint64_t value);
void append_integer_member(std::string& json, char separator, std::string_view key, std::int64_t value);
void append_integer_member(std::string& json, std::string_view key, std::int64_t value);
void append_bool_member(std::string& json, std::string_view key, bool value);
// null for a missing number.
void append_optional_unsigned_member(std::string& json, std::string_view key, const std::optional<std::uint64_t>& value);
void append_optional_integer_member(std::string& json, std::string_view key, const std::optional<std::int64_t>& value);
// A value that is already JSON (a literal, an object, an array), as it stands.
void append_raw_member(std::string& json, std::string_view key, std::string_view value);

// [e1,e2,...], each element written by append_element(json, element).
template <typename Element, typename Append>
void append_array(std::string& json, const std::vector<Element>& elements, Append append_element) {
  json += '[';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) json += ',';
    append_element(json, elements[i]);
  }
  json += ']';
}

}  // namespace veltrane::core
