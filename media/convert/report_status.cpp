#include "media/convert/report_status.h"

namespace veltrane::media {

bool passed(std::string_view report) {
  constexpr std::string_view key = "\"status\":\"";
  const std::size_t at = report.find(key);
  if (at == std::string_view::npos) return false;
  return report.substr(at + key.size()).substr(0, 6) == "PASSED";
}

}  // namespace veltrane::media
