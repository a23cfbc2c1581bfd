#pragma once
// The tool's one strict parser for numeric options: the whole text is a
// decimal integer (a leading '-' for signed types only; no blank, '+' or
// prefix), in the type's range and within [min, max]. Any failure throws
// std::invalid_argument "<option> must be a complete in-range integer".

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_text.h"

namespace veltrane::cli {

template <typename T>
T checked_integer(std::string_view text, std::string_view option, T min = std::numeric_limits<T>::min(),
                  T max = std::numeric_limits<T>::max()) {
  static_assert(std::is_integral_v<T>);
  bool in_range = false;
  T result{};
  if constexpr (std::is_signed_v<T>) {
    const auto value = core::parse_signed<long long>(text);
    in_range = value && *value >= static_cast<long long>(min) && *value <= static_cast<long long>(max);
    if (in_range) result = static_cast<T>(*value);
  } else {
    const auto value = core::parse_unsigned<unsigned long long>(text);
    in_range = value && *value >= static_cast<unsigned long long>(min) && *value <= static_cast<unsigned long long>(max);
    if (in_range) result = static_cast<T>(*value);
  }
  if (!in_range) throw std::invalid_argument(std::string(option) + " must be a complete in-range integer");
  return result;
}

// A [first, end) pair given as two options, their values at argv[7] and
// argv[9] after the option words at argv[6] and argv[8]. The end is parsed
// first, so that it is the one named when both are malformed.
template <typename T>
struct CheckedBounds {
  T first{};
  T end{};
};

template <typename T>
CheckedBounds<T> checked_bounds_at_7_and_9(const std::vector<std::string>& args) {
  CheckedBounds<T> bounds;
  bounds.end = checked_integer<T>(args[9], args[8]);
  bounds.first = checked_integer<T>(args[7], args[6]);
  return bounds;
}

}  // namespace veltrane::cli
