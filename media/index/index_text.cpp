#include "media/index/index_text.h"

#include "core/json_text.h"

namespace veltrane::media {

std::string index_error_report(std::string_view schema, std::string_view message) {
  std::string out = "{\"schema\":\"";
  out += schema;
  out += "\",\"error\":\"";
  out += core::json_escape(message);
  out += "\"}";
  return out;
}

bool text_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace veltrane::media
