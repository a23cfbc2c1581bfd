#pragma once
// Loose readers that take single values out of compact JSON texts (control
// requests, our own reports and project files) by searching `"key":`. They
// never throw: absence and malformed values give the empty or fallback result.
// A key is found wherever it stands, nested objects and strings included, and
// white space around the colon hides it: callers rely on both.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::core {

// The searched bytes: a quotation mark, the key unchanged, `":` and `tail`.
std::string key_pattern(std::string_view key, std::string_view tail);

std::string json_string(std::string_view text, std::string_view key);
bool json_bool(std::string_view text, std::string_view key, bool fallback);
std::int64_t json_int(std::string_view text, std::string_view key, std::int64_t fallback);
std::vector<std::int64_t> json_int_array(std::string_view text, std::string_view key);
// Match window [from, to) follows the key in these argument lists ...
std::vector<std::uint64_t> json_uint_array(std::string_view text, std::string_view key, std::uint64_t from,
                                           std::uint64_t to);
// ... and comes before it in these two.
std::vector<std::uint64_t> json_uints(std::string_view text, std::uint64_t from, std::uint64_t to,
                                      std::string_view key);
std::vector<std::string> json_values(std::string_view text, std::uint64_t from, std::uint64_t to,
                                     std::string_view key);
// The first "status" of the report equals `word`.
bool report_status_is(std::string_view report, std::string_view word);

}  // namespace veltrane::core
