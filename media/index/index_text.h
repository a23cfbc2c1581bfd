#pragma once
// Small text pieces shared by the index and navigation writers.

#include <string>
#include <string_view>

namespace veltrane::media {

// {"schema":SCHEMA,"error":MESSAGE}: the report of a failed index or
// navigation run. The schema is a constant; the message is escaped, so a text
// that ever carries a path or an FFmpeg error stays valid JSON.
std::string index_error_report(std::string_view schema, std::string_view message);

// Whether a text is an object with a top-level "error" member: the failure
// report of an index or navigation run.
bool is_error_report(std::string_view text);

}  // namespace veltrane::media
