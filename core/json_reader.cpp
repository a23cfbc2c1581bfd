/*
 * Walks a JSON text with a single cursor, position_, which never passes the end of the text. A key
 * or single value that is refused leaves the cursor where it was, so another kind can be tried
 * there; object, array and skip_value may stop partway through a nested value. Numbers and words
 * share token(), which finds where they end, and each caller then decides whether those bytes are
 * acceptable.
 */
#include "core/json_reader.h"

#include <charconv>
#include <cmath>

#include "core/json_text.h"

namespace veltrane::core {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void JsonReader::skip_white_space() {
  while (position_ < text_.size() && is_white_space(text_[position_])) ++position_;
}

bool JsonReader::consume(char c) {
  if (!peek(c)) return false;
  ++position_;
  return true;
}

std::size_t JsonReader::unsigned_list_size() const {
  if (!peek('[')) return 0;
  // A number begins at a digit after the `[` or a comma; a run of commas
  // counts no element, so the count never exceeds half the bytes scanned.
  std::size_t elements = 0;
  // For "[1,,23]" the 1 follows the bracket and the 2 follows a comma, while the 3 follows a
  // digit, so the count is 2.
  for (std::size_t i = position_ + 1; i < text_.size(); ++i) {
    const char c = text_[i];
    if (c >= '0' && c <= '9') {
      if (text_[i - 1] == '[' || text_[i - 1] == ',') ++elements;
    } else if (c != ',') {
      break;
    }
  }
  return elements;
}

std::optional<std::string_view> JsonReader::key() {
  if (!peek('"')) return std::nullopt;
  const std::size_t begin = position_ + 1;
  const std::size_t end = text_.find('"', begin);
  // A colon must directly follow the closing quote; the size test comes first so that the byte
  // after the quote exists.
  if (end == std::string_view::npos || end + 1 >= text_.size() || text_[end + 1] != ':') return std::nullopt;
  const std::string_view name = text_.substr(begin, end - begin);
  // The search above stops at the first quote, escaped or not, so a name with a backslash is
  // refused rather than returned cut short. The returned view points into the reader's text and is
  // valid only as long as that text.
  if (name.find('\\') != std::string_view::npos) return std::nullopt;
  position_ = end + 2;
  return name;
}

bool JsonReader::key(std::string_view name) {
  // Two quotes and the colon make the 3: the name "id" needs 5 bytes. The size test below guards
  // the direct indexing that follows it.
  const std::size_t size = name.size() + 3;
  if (text_.size() - position_ < size || text_[position_] != '"' || text_.substr(position_ + 1, name.size()) != name ||
      text_[position_ + 1 + name.size()] != '"' || text_[position_ + 2 + name.size()] != ':')
    return false;
  position_ += size;
  return true;
}

std::optional<std::string> JsonReader::string() {
  if (!peek('"')) return std::nullopt;
  for (std::size_t i = position_ + 1; i < text_.size(); ++i) {
    if (text_[i] == '\\') {
      // Steps over the escaped character, so an escaped quote does not end the string.
      ++i;
    } else if (text_[i] == '"') {
      auto decoded = json_unescape(text_.substr(position_ + 1, i - position_ - 1));
      // Text that json_unescape refuses leaves the cursor at the opening quote.
      if (decoded) position_ = i + 1;
      return decoded;
    }
  }
  return std::nullopt;
}

std::string_view JsonReader::token() {
  std::size_t end = position_;
  // White space ends a token too: a number or word never holds any.
  while (end < text_.size() && text_[end] != ',' && text_[end] != '}' && text_[end] != ']' &&
         !is_white_space(text_[end]))
    ++end;
  return text_.substr(position_, end - position_);
}

std::optional<std::int64_t> JsonReader::integer() {
  const std::string_view digits = token();
  auto value = parse_signed<std::int64_t>(digits);
  if (value) position_ += digits.size();
  return value;
}

std::optional<std::uint64_t> JsonReader::unsigned_integer() {
  const std::string_view digits = token();
  auto value = parse_unsigned<std::uint64_t>(digits);
  if (value) position_ += digits.size();
  return value;
}

std::optional<bool> JsonReader::boolean() {
  const std::string_view word = token();
  if (word != "true" && word != "false") return std::nullopt;
  position_ += word.size();
  return word == "true";
}

std::optional<double> JsonReader::number() {
  const std::string_view text = token();
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole token must be used up, so "1.5x" is refused. from_chars also accepts "inf" and
  // "nan", which JSON does not have; the finite test turns them away.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value))
    return std::nullopt;
  position_ += text.size();
  return value;
}

bool JsonReader::null() {
  if (token() != "null") return false;
  position_ += 4;
  return true;
}

bool JsonReader::skip_value() {
  if (peek('"')) {
    // Skipped strings are not decoded; only their end is found.
    for (std::size_t i = position_ + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        position_ = i + 1;
        return true;
      }
    }
    return false;
  }
  // Nested values come back to this function for each member or element, so one refused value deep
  // inside makes the whole skip fail.
  if (peek('{')) return object([&](std::string_view) { return skip_value(); });
  if (peek('[')) return array([&] { return skip_value(); });
  const std::string_view word = token();
  if (word.empty() || word.find_first_of("\"{[:") != std::string_view::npos) return false;
  // Both calls leave the cursor alone when they do not match, so number() still starts at the same
  // token.
  if (null() || boolean()) return true;
  return number().has_value();
}

bool json_object_has_member(std::string_view text, std::string_view name) {
  JsonReader reader(text);
  bool found = false;
  const bool read = reader.object([&](std::string_view key) {
    // Reading goes on after a match, because a fault later in the text must still turn the answer
    // to false.
    if (key == name) found = true;
    return reader.skip_value();
  });
  // The finished() test refuses text after the closing brace, such as a second object.
  return read && reader.finished() && found;
}

}  // namespace veltrane::core
