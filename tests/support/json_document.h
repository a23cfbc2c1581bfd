#pragma once
// A strict JSON reader for tests: checks that a program's output is one valid
// JSON text and gives its values, with object keys kept in written order, so a
// test can compare reports with ffprobe's JSON output and check key orders.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::test {

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // a number as written, or a decoded string
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in written order

  // The member `key` (the first of that name); throws when absent or not an object.
  const JsonValue& operator[](std::string_view key) const;
  const JsonValue& operator[](std::size_t index) const;  // throws when out of range
  bool has(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::int64_t integer() const;  // throws unless a number without fraction or exponent
  // An object of string members (ffprobe's "tags"), or an array of
  // {"key":..,"value":..} objects, as a map.
  std::map<std::string, std::string> string_map() const;
};

// The JSON text `text` (surrounding whitespace allowed), or nothing when it
// is not exactly one valid JSON value with well-formed UTF-8.
std::optional<JsonValue> parse_json(std::string_view text);

// As parse_json, but throws std::runtime_error naming the text when invalid.
JsonValue parse_json_or_throw(std::string_view text);

}  // namespace veltrane::test
