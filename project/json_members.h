#pragma once
// Members of the compact JSON objects the project code writes, appended to
// one growing text: `separator` ('{' for the first member, ',' after it),
// the quoted key, a colon and the value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.h"

namespace veltrane::core {

void append_key(std::string& json, char separator, std::string_view key);
void append_string_member(std::string& json, char separator, std::string_view key, std::string_view value);
void append_unsigned_member(std::string& json, char separator, std::string_view key, std::uint64_t value);
void append_integer_member(std::string& json, char separator, std::string_view key, std::int64_t value);
// The members of a kept segment and of an export record, as both the project
// file and the journal write them.
void append_segment_members(std::string& json, char separator, const KeptSegment& segment);
void append_export_members(std::string& json, char separator, const ExportEvidence& evidence);
// A quoted, escaped string value.
void append_string_value(std::string& json, std::string_view value);
// [e1,e2,...], each element written by append_element(json, element).
template <typename Element, typename Append>
void append_array(std::string& json, const std::vector<Element>& elements, Append append_element) {
  json += '[';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) json += ',';
    append_element(json, elements[i]);
  }
  json += ']';
}

}  // namespace veltrane::core
