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

}  // namespace veltrane::cli
