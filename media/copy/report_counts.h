#pragma once
// The number members of the copy and audit reports.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace veltrane::media {

// Appends ,"key":value to a report being built.
inline void append_count_member(std::string& text, std::string_view key, std::uint64_t value) {
  text += ",\"";
  text += key;
  text += "\":";
  core::append_json_unsigned(text, value);
}

// Appends ,"key":value (signed) to a report being built.
inline void append_integer_member(std::string& text, std::string_view key, std::int64_t value) {
  text += ",\"";
  text += key;
  text += "\":";
  core::append_json_integer(text, value);
}

}  // namespace veltrane::media
