#pragma once
// The comma-separated number lists of the command line and the project
// journal share one splitting rule: empty pieces are skipped, so "", ","
// and "1,,2" are all well-formed; order and repeats stay as written.

#include <string_view>

namespace veltrane::core {

// Calls `take` with each non-empty piece of `value` between commas; stops
// early, returning false, when `take` returns false.
template <typename Take>
bool for_each_comma_piece(std::string_view value, Take take) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start && !take(value.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace veltrane::core
