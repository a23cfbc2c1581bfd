/*
 * Builds JSON objects piece by piece at the end of a caller's string. The member functions all
 * write their key through append_key and then add the value; the overloads without a separator
 * pass a comma. Nothing here closes the object, so the caller adds the final brace.
 */
#include "core/report_members.h"

#include "core/json_text.h"

namespace veltrane::core {

// The key is not escaped, so a quote or backslash in it would break the text. With ',' and "width"
// this appends ,"width": and leaves the value to the caller.
void append_key(std::string& json, char separator, std::string_view key) {
  json += separator;
  json += '"';
  json += key;
  json += "\":";
}

void append_key(std::string& json, std::string_view key) { append_key(json, ',', key); }

void append_string_value(std::string& json, std::string_view value) {
  json += '"';
  append_json_escaped(json, value);
  json += '"';
}

void append_string_member(std::string& json, char separator, std::string_view key, std::string_view value) {
  append_key(json, separator, key);
  append_string_value(json, value);
}

void append_string_member(std::string& json, std::string_view key, std::string_view value) {
  append_string_member(json, ',', key, value);
}

void append_unsigned_member(std::string& json, char separator, std::string_view key, std::uint64_t value) {
  append_key(json, separator, key);
  append_json_unsigned(json, value);
}

void append_unsigned_member(std::string& json, std::string_view key, std::uint64_t value) {
  append_unsigned_member(json, ',', key, value);
}

void append_integer_member(std::string& json, char separator, std::string_view key, std::int64_t value) {
  append_key(json, separator, key);
  append_json_integer(json, value);
}

void append_integer_member(std::string& json, std::string_view key, std::int64_t value) {
  append_integer_member(json, ',', key, value);
}

// Has no separator form, so it cannot write an object's first member.
void append_bool_member(std::string& json, std::string_view key, bool value) {
  append_key(json, key);
  append_json_bool(json, value);
}

// The key is written even without a value, giving for example ,"pts":null, so readers find the
// member either way.
void append_optional_unsigned_member(std::string& json, std::string_view key,
                                     const std::optional<std::uint64_t>& value) {
  append_key(json, key);
  if (value) append_json_unsigned(json, *value);
  else json += "null";
}

void append_optional_integer_member(std::string& json, std::string_view key,
                                    const std::optional<std::int64_t>& value) {
  append_key(json, key);
  if (value) append_json_integer(json, *value);
  else json += "null";
}

// An empty value would leave a key with nothing after its colon.
void append_raw_member(std::string& json, std::string_view key, std::string_view value) {
  append_key(json, key);
  json += value;
}

}  // namespace veltrane::core
