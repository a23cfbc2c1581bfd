/*
 * Builds and recognises JSON error reports, and scans text that arrives in pieces. The two
 * scanners keep their state between calls, so pieces must be fed in order and without gaps.
 */
#include "media/index/index_text.h"

#include <algorithm>

#include "core/json_reader.h"
#include "core/json_text.h"

namespace veltrane::media::index {

std::string index_error_report(std::string_view schema, std::string_view message) {
  std::string out = "{\"schema\":\"";
  out += schema;
  out += "\",\"error\":\"";
  out += core::json_escape(message);
  out += "\"}";
  return out;
}

std::string index_error_report(std::string_view schema, std::string_view message, std::string_view detail) {
  std::string out = index_error_report(schema, message);
  // Drops the closing brace so that the detail becomes one more member of the same object.
  out.pop_back();
  out += ",\"detail\":" + core::json_quote(detail) + "}";
  return out;
}

bool is_error_report(std::string_view text) { return core::json_object_has_member(text, "error"); }

std::size_t ObjectScan::feed(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{') {
      ++depth_;
    } else if (c == '}' && depth_ > 0 && --depth_ == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool PieceSearch::feed(std::string_view piece) {
  // An empty pattern counts as found at once; the size minus one below would wrap for it.
  if (found_ || pattern_.empty()) return found_ = true;
  // Only a match that starts in the carried bytes needs them.
  std::string seam = carry_;
  // With the pattern abc, the piece xa leaves the carry xa, and the next piece bcd makes the seam
  // xabc, which holds the match.
  seam.append(piece.substr(0, std::min(piece.size(), pattern_.size() - 1)));
  found_ = seam.find(pattern_) != std::string::npos || piece.find(pattern_) != std::string_view::npos;
  carry_ += piece.substr(piece.size() > pattern_.size() ? piece.size() - pattern_.size() : 0);
  if (carry_.size() >= pattern_.size()) carry_.erase(0, carry_.size() - (pattern_.size() - 1));
  return found_;
}

}  // namespace veltrane::media::index
