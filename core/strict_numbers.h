#pragma once
// Strict parsers for every number the worker takes from its command line and
// from the loose JSON readers. They throw standard exceptions whose messages
// are the fixed sentences that reach the user through the outer handler.

#include <cstdint>
#include <string_view>

namespace veltrane::core {

// allow_trailing: stop at the first non-digit and ignore the rest; otherwise
// only white space may follow the digits.
std::uint64_t checked_stoull(std::string_view text, bool allow_trailing = false);
std::int64_t checked_stoll(std::string_view text, bool allow_trailing = false);
std::int32_t checked_int(std::string_view text);
double checked_double(std::string_view text);

}  // namespace veltrane::core
