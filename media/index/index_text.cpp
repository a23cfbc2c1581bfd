#include "media/index/index_text.h"

#include <algorithm>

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

bool PieceSearch::feed(std::string_view piece) {
  if (found_ || pattern_.empty()) return found_ = true;
  // Only a match that starts in the carried bytes needs them.
  std::string seam = carry_;
  seam.append(piece.substr(0, std::min(piece.size(), pattern_.size() - 1)));
  found_ = seam.find(pattern_) != std::string::npos || piece.find(pattern_) != std::string_view::npos;
  carry_ += piece.substr(piece.size() > pattern_.size() ? piece.size() - pattern_.size() : 0);
  if (carry_.size() >= pattern_.size()) carry_.erase(0, carry_.size() - (pattern_.size() - 1));
  return found_;
}

}  // namespace veltrane::media
