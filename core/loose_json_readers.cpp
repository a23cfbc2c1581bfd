/*
 * Picks values out of JSON text by plain substring search, without parsing the structure around
 * them. Each reader builds its needle with key_pattern, whose tail also selects the kind of value:
 * a quotation mark for strings, a bracket for arrays, nothing for bare tokens. Most readers take
 * the first match, while json_uints and json_values collect repeated matches inside a window of
 * byte offsets. Exceptions from the number parsers are caught here and turned into empty or
 * fallback results.
 */
#include "core/loose_json_readers.h"

#include <algorithm>
#include <exception>

#include "core/strict_numbers.h"

namespace veltrane::core {

// The key goes in as given, without escaping: `id` with tail `[` searches for `"id":[`.
std::string key_pattern(std::string_view key, std::string_view tail) {
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":";
  pattern += tail;
  return pattern;
}

namespace {

// Splits an array body at ',' and parses every non-empty piece; all or nothing.
template <typename Parse>
auto parse_array_body(std::string_view body, Parse parse) -> std::vector<decltype(parse(body))> {
  std::vector<decltype(parse(body))> values;
  // One value per comma at most: a long list is not copied as it grows.
  values.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), ',')) + 1);
  std::size_t start = 0;
  // `<=` lets the last round see the empty piece after a trailing comma; `start` then becomes size
  // + 1 and ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find(',', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(start, end - start);
    if (!piece.empty()) {
      try {
        values.push_back(parse(piece));
      } catch (const std::exception&) {
        return {};
      }
    }
    start = end + 1;
  }
  return values;
}

}  // namespace

std::string json_string(std::string_view text, std::string_view key) {
  // With the opening quote in the pattern, a key holding a number or null is passed over and the
  // search goes on to a later occurrence with a string.
  const std::string pattern = key_pattern(key, "\"");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return {};
  std::string value;
  for (std::size_t i = match + pattern.size(); i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return value;
    if (c != '\\') {
      value.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) return {};
    switch (text[++i]) {
      case '"': value.push_back('"'); break;
      case '/': value.push_back('/'); break;
      case '\\': value.push_back('\\'); break;
      case 'b': value.push_back('\b'); break;
      case 'f': value.push_back('\f'); break;
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      default: return {};
    }
  }
  // The text ended before the closing quote; the part read so far is dropped instead of being
  // returned as a shortened value.
  return {};
}

bool json_bool(std::string_view text, std::string_view key, bool fallback) {
  const std::string pattern = key_pattern(key, "");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return fallback;
  const std::string_view rest = text.substr(match + pattern.size());
  // Only the start of the token is compared, and substr clamps at the end of the text, so a short
  // rest such as "tr" simply gives the fallback.
  if (rest.substr(0, 4) == "true") return true;
  if (rest.substr(0, 5) == "false") return false;
  return fallback;
}

std::int64_t json_int(std::string_view text, std::string_view key, std::int64_t fallback) {
  const std::string pattern = key_pattern(key, "");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return fallback;
  try {
    // The parser gets everything from the value to the end of the text, not just the number,
    // unlike the pieces cut out for arrays.
    return checked_stoll(text.substr(match + pattern.size()), true);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::vector<std::int64_t> json_int_array(std::string_view text, std::string_view key) {
  const std::string pattern = key_pattern(key, "[");
  const std::size_t match = text.find(pattern);
  if (match == std::string_view::npos) return {};
  const std::size_t body_start = match + pattern.size();
  // The first closing bracket ends the array, so this suits flat lists of numbers only.
  const std::size_t close = text.find(']', body_start);
  if (close == std::string_view::npos) return {};
  return parse_array_body(text.substr(body_start, close - body_start),
                          [](std::string_view piece) { return checked_stoll(piece, false); });
}

std::vector<std::uint64_t> json_uint_array(std::string_view text, std::string_view key, std::uint64_t from,
                                           std::uint64_t to) {
  const std::string pattern = key_pattern(key, "[");
  if (from > text.size()) return {};
  const std::size_t match = text.find(pattern, from);
  // The key must start before `to`, and the closing bracket may stand no later than `to`; an array
  // reaching past the window gives nothing.
  if (match == std::string_view::npos || match >= to) return {};
  const std::size_t close = text.find(']', match);
  if (close == std::string_view::npos || close > to) return {};
  const std::size_t body_start = match + pattern.size();
  return parse_array_body(text.substr(body_start, close - body_start),
                          [](std::string_view piece) { return checked_stoull(piece, false); });
}

// The window limits where a key starts, not where its number ends. Occurrences without a readable
// number are left out, so positions in the result need not match those of the keys.
std::vector<std::uint64_t> json_uints(std::string_view text, std::uint64_t from, std::uint64_t to,
                                      std::string_view key) {
  const std::string pattern = key_pattern(key, "");
  std::vector<std::uint64_t> values;
  std::uint64_t p = from;
  while (p < to && p <= text.size()) {
    const std::size_t match = text.find(pattern, p);
    if (match == std::string_view::npos || match >= to) break;
    const std::size_t v = match + pattern.size();
    try {
      values.push_back(checked_stoull(text.substr(v), true));
    } catch (const std::exception&) {
      // Not an unsigned number here: skip this occurrence.
    }
    // Continues behind the pattern, which is at least three characters long, so each round moves
    // forward even when the number was skipped.
    p = v;
  }
  return values;
}

// Values are copied raw up to the next quotation mark; unlike json_string, no escape is decoded.
std::vector<std::string> json_values(std::string_view text, std::uint64_t from, std::uint64_t to,
                                     std::string_view key) {
  const std::string pattern = key_pattern(key, "\"");
  std::vector<std::string> values;
  std::uint64_t p = from;
  while (p < to && p <= text.size()) {
    const std::size_t match = text.find(pattern, p);
    if (match == std::string_view::npos || match >= to) break;
    const std::size_t v = match + pattern.size();
    if (v >= text.size()) break;
    const std::size_t quote = text.find('"', v);
    // A value whose closing quote lies beyond `to` is dropped and ends the search, keeping the
    // ones collected before it.
    if (quote == std::string_view::npos || quote > to) break;
    values.emplace_back(text.substr(v, quote - v));
    if (quote + 1 >= to) break;
    p = quote + 1;
  }
  return values;
}

bool report_status_is(std::string_view report, std::string_view word) {
  // A report without a readable status reads as an empty string, so it never equals a non-empty
  // `word`.
  return json_string(report, "status") == word;
}

}  // namespace veltrane::core
