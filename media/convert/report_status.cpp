/*
 * Searches the text for the first status key and compares the six characters behind it, without
 * parsing the report.
 */
#include "media/convert/report_status.h"

namespace veltrane::media {

inline namespace report_status {

bool passed(std::string_view report) {
  constexpr std::string_view key = "\"status\":\"";
  const std::size_t at = report.find(key);
  if (at == std::string_view::npos) return false;
  return report.substr(at + key.size()).substr(0, 6) == "PASSED";
}

}  // namespace report_status

}  // namespace veltrane::media
