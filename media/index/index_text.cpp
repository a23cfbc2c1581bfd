#include "media/index/index_text.h"

#include "core/json_reader.h"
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

bool is_error_report(std::string_view text) { return core::json_object_has_member(text, "error"); }

}  // namespace veltrane::media
