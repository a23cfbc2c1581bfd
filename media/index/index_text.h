#pragma once
// Small text pieces shared by the index and navigation writers.

#include <functional>
#include <string>
#include <string_view>

namespace veltrane::media::index {

// Takes a long text piece by piece, so that an index of a long source is never
// held whole; false stops the writer.
using TextSink = std::function<bool(std::string_view)>;

// Follows one JSON object from its opening brace through pieces that may end
// anywhere; braces inside strings do not count.
class ObjectScan {
 public:
  // The offset just past the closing brace within `piece`, or npos while the object stays open.
  std::size_t feed(std::string_view piece);

 private:
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// Whether a pattern occurs in a text that arrives in pieces, one found across
// the seam of two pieces included.
class PieceSearch {
 public:
  explicit PieceSearch(std::string_view pattern) : pattern_(pattern) {}
  // Reads the next piece; true once the pattern has occurred.
  bool feed(std::string_view piece);
  bool found() const { return found_; }

 private:
  std::string pattern_;
  std::string carry_;  // the last bytes read, fewer than the pattern
  bool found_ = false;
};

// {"schema":SCHEMA,"error":MESSAGE}: the report of a failed index or
// navigation run. The schema is a constant; the message is escaped, so a text
// that ever carries a path or an FFmpeg error stays valid JSON.
std::string index_error_report(std::string_view schema, std::string_view message);
// The same with a "detail" sentence beside the message (which file, and why).
std::string index_error_report(std::string_view schema, std::string_view message, std::string_view detail);

// Whether a text is an object with a top-level "error" member: the failure
// report of an index or navigation run.
bool is_error_report(std::string_view text);

}  // namespace veltrane::media::index
