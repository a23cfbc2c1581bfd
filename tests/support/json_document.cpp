/*
 * Parses a JSON text by recursive descent and answers lookups on the resulting tree. parse_json
 * hands the text to a Reader, whose read functions share one cursor and fill a default-built
 * JsonValue; the first false passes straight up through the callers, so a half-filled tree is
 * dropped rather than returned. Indexing throws on a wrong kind or an absent entry, which lets a
 * test chain lookups without checks in between.
 */
#include "tests/support/json_document.h"

#include <stdexcept>

#include "core/json_text.h"

namespace veltrane::test {
namespace {

// Each read function starts with pos_ on the first character of its item and on success leaves it
// just past the last. The text is viewed, not copied, so it must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool document(JsonValue& value) {
    skip_space();
    if (!read_value(value, 0)) return false;
    skip_space();
    // Leftover characters make the text invalid: for "01" the number ends after the 0, one short
    // of the end.
    return pos_ == text_.size();
  }

 private:
  // The outermost value has depth 0, so 65 nested arrays pass and a 66th is refused, which bounds
  // the recursion.
  static constexpr int max_depth = 64;

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // The position moves only on a match, so the next word can be tried from the same place.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool read_value(JsonValue& value, int depth) {
    if (pos_ >= text_.size() || depth > max_depth) return false;
    const char c = text_[pos_];
    if (c == '{') return read_object(value, depth);
    if (c == '[') return read_array(value, depth);
    if (c == '"') {
      value.kind = JsonValue::Kind::string;
      return read_string(value.text);
    }
    if (literal("true")) {
      value.kind = JsonValue::Kind::boolean;
      value.boolean = true;
      return true;
    }
    if (literal("false")) {
      value.kind = JsonValue::Kind::boolean;
      // The value arrives freshly built, so false, like the null kind below, is already in place.
      return true;
    }
    if (literal("null")) return true;
    return read_number(value);
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool read_number(JsonValue& value) {
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    value.kind = JsonValue::Kind::number;
    value.text = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  // The body is checked and decoded by the engine's own reader, which refuses
  // raw control characters, bad escapes and ill-formed UTF-8.
  bool read_string(std::string& out) {
    const std::size_t start = ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    // A backslash steps over two characters, so an escaped quote does not end the string. In a
    // text cut off after a backslash that puts pos_ one past the end, hence >= here.
    if (pos_ >= text_.size()) return false;
    const auto decoded = core::json_unescape(text_.substr(start, pos_ - start));
    ++pos_;
    if (!decoded) return false;
    out = *decoded;
    return true;
  }

  bool read_array(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::array;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      JsonValue item;
      if (!read_value(item, depth + 1)) return false;
      value.items.push_back(std::move(item));
      skip_space();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_++] == ']') return true;
      // pos_ has already passed the separator, so it is looked at one back. After a comma the loop
      // demands another value, which refuses "[1,]".
      if (text_[pos_ - 1] != ',') return false;
    }
  }

  bool read_object(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::object;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      std::string key;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !read_string(key)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_++] != ':') return false;
      skip_space();
      JsonValue member;
      if (!read_value(member, depth + 1)) return false;
      // Repeated keys are all kept: operator[] finds the first, while in string_map the last one
      // wins.
      value.members.emplace_back(std::move(key), std::move(member));
      skip_space();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_++] == '}') return true;
      if (text_[pos_ - 1] != ',') return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](std::string_view key) const {
  if (kind == Kind::object) {
    for (const auto& [name, value] : members) {
      if (name == key) return value;
    }
  }
  throw std::runtime_error("JSON member missing: " + std::string(key));
}

const JsonValue& JsonValue::operator[](std::size_t index) const {
  if (kind != Kind::array || index >= items.size()) {
    throw std::runtime_error("JSON item missing: " + std::to_string(index));
  }
  return items[index];
}

// Other kinds have no members, so they answer false instead of throwing.
bool JsonValue::has(std::string_view key) const {
  for (const auto& member : members) {
    if (member.first == key) return true;
  }
  return false;
}

std::vector<std::string> JsonValue::keys() const {
  std::vector<std::string> names;
  for (const auto& member : members) names.push_back(member.first);
  return names;
}

std::int64_t JsonValue::integer() const {
  // Decoded strings live in text too, so the kind is tested first: the string "12" is no integer.
  const auto value = kind == Kind::number ? core::parse_signed<std::int64_t>(text) : std::nullopt;
  if (!value) throw std::runtime_error("JSON value is not an integer: " + text);
  return *value;
}

std::map<std::string, std::string> JsonValue::string_map() const {
  std::map<std::string, std::string> map;
  if (kind == Kind::object) {
    // A number gives its written text; a boolean, null or nested value gives an empty string.
    for (const auto& [name, value] : members) map[name] = value.text;
  } else {
    for (const JsonValue& item : items) map[item["key"].text] = item["value"].text;
  }
  return map;
}

std::optional<JsonValue> parse_json(std::string_view text) {
  JsonValue value;
  Reader reader(text);
  if (!reader.document(value)) return std::nullopt;
  return value;
}

JsonValue parse_json_or_throw(std::string_view text) {
  auto value = parse_json(text);
  if (!value) throw std::runtime_error("not one valid JSON text: " + std::string(text.substr(0, 400)));
  return std::move(*value);
}

}  // namespace veltrane::test
