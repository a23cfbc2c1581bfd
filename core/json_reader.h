#pragma once
// A strict one-pass reader of compact JSON texts that this system wrote itself
// (no white space between tokens; a reader of another's text steps over it
// with skip_white_space where it may stand). Each call reads one token at the cursor and
// returns empty when the text does not hold what was asked for there; callers
// stop at the first empty result. Nothing is searched: a key is only ever seen
// as the member it is, never inside a string or a nested value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::core {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // True (and past it) when the next byte is `c`.
  bool consume(char c);
  bool peek(char c) const { return position_ < text_.size() && text_[position_] == c; }
  // True when the whole text has been read.
  bool finished() const { return position_ == text_.size(); }
  // The numbers of the list of unsigned numbers at the cursor, counted up to
  // its `]` or the first byte no such list holds (an upper bound for a list
  // that does not read, and never more than half the bytes counted), so that a
  // reader can hold the list once at its size; 0 when no list begins there.
  std::size_t unsigned_list_size() const;
  // Steps over JSON's white space (blank, tab, line feed, carriage return) at
  // the cursor, for texts written by others, which may space their tokens.
  void skip_white_space();

  // A member name and its colon; names hold no escapes in our texts.
  std::optional<std::string_view> key();
  // True (and past it) when the next member name is `name`; the cursor stays otherwise.
  bool key(std::string_view name);

  std::optional<std::string> string();
  std::optional<std::int64_t> integer();
  std::optional<std::uint64_t> unsigned_integer();
  std::optional<bool> boolean();
  std::optional<double> number();
  // True (and past it) when the next value is null.
  bool null();
  // Any one value (nested ones included), unread.
  bool skip_value();

  // Reads `{` members `}`: `member(name)` reads the value after each name and
  // returns false to refuse it. An empty object is allowed.
  template <typename Member>
  bool object(Member&& member) {
    if (!consume('{')) return false;
    if (consume('}')) return true;
    do {
      const auto name = key();
      if (!name || !member(*name)) return false;
    } while (consume(','));
    return consume('}');
  }

  // Reads `[` elements `]`: `element()` reads one element and returns false to refuse it.
  template <typename Element>
  bool array(Element&& element) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    do {
      if (!element()) return false;
    } while (consume(','));
    return consume(']');
  }

 private:
  // The bytes of a bare token (number or word) at the cursor.
  std::string_view token();

  std::string_view text_;
  std::size_t position_ = 0;
};

// Reads one member's value with `read` into `target`, which must still be
// empty: a repeated member, or a value `read` refuses, gives false.
template <typename Value, typename Read>
bool read_member_once(std::optional<Value>& target, Read&& read) {
  if (target) return false;
  target = read();
  return target.has_value();
}

// Whether a text is one object with a top-level member `name`; any other text,
// malformed ones included, answers false.
bool json_object_has_member(std::string_view text, std::string_view name);

}  // namespace veltrane::core
