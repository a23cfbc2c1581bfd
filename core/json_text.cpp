/*
 * Writes JSON pieces and reads back flat objects, with UTF-8 checking shared by both directions.
 * On the way out, append_json_escaped repairs ill-formed bytes to U+FFFD, so writing does not fail
 * on bad text; on the way in, json_unescape refuses the same bytes. json_fields walks an object
 * once from brace to brace, cutting strings out with closing_quote and decoding them with
 * json_unescape, and json_field is the same walk for one key. Numbers go through std::to_chars,
 * which ignores the locale. No state is kept between calls.
 */
#include "core/json_text.h"

#include <charconv>

namespace veltrane::core {

namespace json_detail {

// Encodes one code point by splitting it into six-bit groups behind a lead byte: U+20AC becomes E2
// 82 AC (0x20AC >> 12 is 2, the next groups are 0x02 and 0x2C). Surrogates and values above
// 0x10FFFF have no UTF-8 form and come out as U+FFFD.
void append_utf8(std::string& output, std::uint32_t cp) {
  if (cp <= 0x7F) {
    output.push_back(static_cast<char>(cp));
  } else if (cp <= 0x7FF) {
    output.push_back(static_cast<char>(0xC0 + (cp >> 6)));
    output.push_back(static_cast<char>(0x80 + (cp & 0x3F)));
  } else if (cp <= 0xFFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
    output.push_back(static_cast<char>(0xE0 + (cp >> 12)));
    output.push_back(static_cast<char>(0x80 + ((cp >> 6) & 0x3F)));
    output.push_back(static_cast<char>(0x80 + (cp & 0x3F)));
  } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
    output.push_back(static_cast<char>(0xF0 + (cp >> 18)));
    output.push_back(static_cast<char>(0x80 + ((cp >> 12) & 0x3F)));
    output.push_back(static_cast<char>(0x80 + ((cp >> 6) & 0x3F)));
    output.push_back(static_cast<char>(0x80 + (cp & 0x3F)));
  } else {
    output.append("\xEF\xBF\xBD");
  }
}

// `pos` must lie inside `text`, since the lead byte is read unchecked. `code_point` is written on
// success only, so callers look at the returned length first.
std::size_t well_formed_utf8(std::string_view text, std::size_t pos, std::uint32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t continuation = 0;
  std::uint32_t value = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so they are
  // left out of the lead ranges along with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // Needs the lead and all its continuation bytes in the text; a sequence cut off at the end
  // counts as ill-formed.
  if (text.size() - pos <= continuation) return 0;
  for (std::size_t i = 1; i <= continuation; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if ((byte & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  // The smallest value that needs each length, indexed by the number of continuation bytes. E0 80
  // 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 gives 0xD800, a surrogate,
  // and is refused too.
  static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  if (value < minimum[continuation] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return continuation + 1;
}

// Digits only: a sign, a space or an empty text gives no value. `limit` must be at least 9, or
// `limit - digit` below would wrap.
std::optional<std::uint64_t> parse_magnitude(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the 64-bit value cannot wrap. With limit 9223372036854775807
    // and value 922337203685477580, digit 7 passes, but digit 8 lowers the quotient to ...579 and
    // is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace json_detail

// `text` must not view `out`: appending may move the buffer while `text` is still being read.
void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case 0x08: out.append("\\b"); break;
        case 0x09: out.append("\\t"); break;
        case 0x0A: out.append("\\n"); break;
        case 0x0C: out.append("\\f"); break;
        case 0x0D: out.append("\\r"); break;
        default:
          if (byte < 0x20) {
            out.append("\\u00");
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t length = json_detail::well_formed_utf8(text, i, cp);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      // Steps over one byte only, so good text after a broken sequence survives: E2 82 41 gives
      // two U+FFFD and then "A".
      ++i;
    } else if (cp == 0x2028) {
      out.append("\\u2028");
      i += length;
    } else if (cp == 0x2029) {
      out.append("\\u2029");
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  append_json_escaped(out, text);
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  out += json_escape(text);
  out += '"';
  return out;
}

std::string json_number(double value) {
  // Written as a negated range so that NaN, which fails every comparison, is caught together with
  // the infinities; JSON has no form for either.
  if (!(value >= -1.7976931348623157e308 && value <= 1.7976931348623157e308)) return "null";
  char buffer[128];
  // Seventeen significant digits are enough to read the same double back, at the price of longer
  // texts: 0.1 is written 0.10000000000000001.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
  if (result.ec != std::errc{}) return "null";
  return std::string(buffer, result.ptr);
}

std::string general_number(double value, int significant_digits) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, significant_digits);
  return std::string(buffer, result.ptr);
}

std::string stream_number(double value) { return general_number(value, 6); }

std::string fixed_number(double value, int decimals) {
  // The longest finite double has 309 integer digits.
  char buffer[400];
  // A sign, 309 digits and the point take 311 characters, which leaves room for 89 decimals at the
  // largest magnitude.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

void append_json_bool(std::string& output, bool value) { output += value ? "true" : "false"; }

void append_json_integer(std::string& output, std::int64_t value) {
  // The longest result, -9223372036854775808, has 20 characters, so the conversion always fits and
  // its error code needs no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  output.append(digits, result.ptr);
}

void append_json_unsigned(std::string& output, std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  output.append(digits, result.ptr);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at body[pos..pos+4), or -1.
long read_hex4(std::string_view body, std::size_t pos) {
  // Tests the length before reading. The largest result is 0xFFFF, so -1 cannot be mistaken for a
  // value.
  if (body.size() < pos + 4) return -1;
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(body[pos + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From the opening quote at `pos`, finds the closing unescaped quote.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so in "a\"b" the inner quote does not end the string, while
      // in "a\\" the second backslash is consumed and the next quote does.
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> json_unescape(std::string_view body) {
  std::string out;
  // Enough for the whole result: an escape never decodes to more bytes than it occupies (2 to 1, 6
  // to at most 3, a surrogate pair 12 to 4).
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const auto byte = static_cast<unsigned char>(body[i]);
    if (byte == '\\') {
      if (i + 1 >= body.size()) return std::nullopt;
      const char escape = body[i + 1];
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const long high = read_hex4(body, i + 2);
          if (high < 0) return std::nullopt;
          // A low surrogate is valid only behind a high one, where the branch below consumes it;
          // met here it stands alone.
          if (high >= 0xDC00 && high <= 0xDFFF) return std::nullopt;
          if (high >= 0xD800 && high <= 0xDBFF) {
            if (body.size() < i + 8 || body[i + 6] != '\\' || body[i + 7] != 'u') return std::nullopt;
            const long low = read_hex4(body, i + 8);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            json_detail::append_utf8(out, 0x10000 + static_cast<std::uint32_t>(high - 0xD800) * 1024 +
                                              static_cast<std::uint32_t>(low - 0xDC00));
            i += 12;
            continue;
          }
          json_detail::append_utf8(out, static_cast<std::uint32_t>(high));
          i += 6;
          continue;
        }
        default: return std::nullopt;
      }
      i += 2;
    } else if (byte < 0x20) {
      return std::nullopt;
    } else if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
    } else {
      std::uint32_t cp = 0;
      const std::size_t length = json_detail::well_formed_utf8(body, i, cp);
      if (length == 0) return std::nullopt;
      out.append(body.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::optional<std::string> json_field(std::string_view text, std::string_view key) {
  const std::string_view keys[] = {key};
  // front() is valid even for malformed text, because json_fields returns one entry per key in
  // that case too.
  return std::move(json_fields(text, keys).front());
}

std::vector<std::optional<std::string>> json_fields(std::string_view text, std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string>> found(keys.size());
  std::vector<bool> repeated(keys.size(), false);
  // A fresh list of empty entries: values already found are dropped, so a fault late in the text
  // leaves no partial result.
  const auto malformed = [&] { return std::vector<std::optional<std::string>>(keys.size()); };
  std::size_t pos = 0;
  const auto skip_space = [&] {
    while (pos < text.size() && is_json_space(text[pos])) ++pos;
  };
  skip_space();
  if (pos >= text.size() || text[pos] != '{') return malformed();
  ++pos;
  bool first_member = true;
  while (true) {
    skip_space();
    if (pos >= text.size()) return malformed();
    // A closing brace here is accepted only for an empty object. After a comma a member must
    // follow.
    if (text[pos] == '}' && first_member) {
      ++pos;
      break;
    }
    if (text[pos] != '"') return malformed();
    const auto key_end = closing_quote(text, pos);
    if (!key_end) return malformed();
    auto decoded_key = json_unescape(text.substr(pos + 1, *key_end - pos - 1));
    if (!decoded_key) return malformed();
    pos = *key_end + 1;
    skip_space();
    if (pos >= text.size() || text[pos] != ':' || pos + 1 >= text.size()) return malformed();
    ++pos;
    skip_space();
    if (pos >= text.size()) return malformed();
    std::string value;
    if (text[pos] == '"') {
      const auto value_end = closing_quote(text, pos);
      if (!value_end) return malformed();
      auto decoded = json_unescape(text.substr(pos + 1, *value_end - pos - 1));
      if (!decoded) return malformed();
      value = std::move(*decoded);
      pos = *value_end + 1;
    } else {
      const std::size_t start = pos;
      // A bare token runs to the next comma or brace and is not checked to be a number or literal;
      // that is left to the caller. A bare null comes back as the text "null", the same as the
      // string "null".
      while (pos < text.size() && text[pos] != ',' && text[pos] != '}') {
        if (text[pos] == '"' || text[pos] == '[' || text[pos] == '{') return malformed();
        ++pos;
      }
      std::size_t end = pos;
      while (end > start && is_json_space(text[end - 1])) --end;
      if (end == start) return malformed();
      value.assign(text.substr(start, end - start));
    }
    // Runs through all keys without stopping and copies the value, so a key listed twice in `keys`
    // is filled in both places.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (*decoded_key != keys[i]) continue;
      // A repeated key has no value, as an absent one.
      if (found[i] || repeated[i]) {
        found[i].reset();
        // Remembered apart from `found`, which is empty again after the second occurrence; without
        // it a third one would set a value.
        repeated[i] = true;
      } else {
        found[i] = value;
      }
    }
    first_member = false;
    skip_space();
    if (pos >= text.size()) return malformed();
    if (text[pos] == '}') {
      ++pos;
      break;
    }
    if (text[pos] != ',') return malformed();
    ++pos;
    if (pos >= text.size()) return malformed();
    skip_space();
    if (pos >= text.size() || text[pos] == '}') return malformed();
  }
  skip_space();
  // Only white space may follow the closing brace.
  if (pos != text.size()) return malformed();
  return found;
}

}  // namespace veltrane::core
