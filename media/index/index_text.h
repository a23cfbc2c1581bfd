#pragma once
// Small text pieces shared by the index and navigation writers.

#include <string>
#include <string_view>

namespace veltrane::media {

// {"schema":SCHEMA,"error":MESSAGE}: the report of a failed index or
// navigation run. The schema is a constant; the message is escaped, so a text
// that ever carries a path or an FFmpeg error stays valid JSON.
std::string index_error_report(std::string_view schema, std::string_view message);

bool text_contains(std::string_view text, std::string_view part);

}  // namespace veltrane::media
