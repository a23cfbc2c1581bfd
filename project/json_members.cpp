#include "project/json_members.h"

#include "core/json_text.h"

namespace veltrane::core {

void append_key(std::string& json, char separator, std::string_view key) {
  json += separator;
  json += '"';
  json += key;
  json += "\":";
}

void append_string_value(std::string& json, std::string_view value) {
  json += '"';
  append_json_escaped(json, value);
  json += '"';
}

void append_string_member(std::string& json, char separator, std::string_view key, std::string_view value) {
  append_key(json, separator, key);
  append_string_value(json, value);
}

void append_unsigned_member(std::string& json, char separator, std::string_view key, std::uint64_t value) {
  append_key(json, separator, key);
  append_json_unsigned(json, value);
}

void append_integer_member(std::string& json, char separator, std::string_view key, std::int64_t value) {
  append_key(json, separator, key);
  append_json_integer(json, value);
}

}  // namespace veltrane::core
