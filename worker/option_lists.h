#pragma once
// The comma-separated lists and switch words the editor passes on the command
// line: unsigned lists (stream indexes, chapter frames) and cut lists of
// removed frame ranges. Empty pieces are skipped, so "", "," and "1,,2" are all valid;
// order and duplicates stay as written. Malformed pieces throw the strict
// parsers' errors.

#include <cstdint>
#include <string_view>
#include <vector>

#include "media/convert/mpegts_mux_options.h"
#include "media/export/edit_ranges.h"

namespace veltrane::worker {

// Appends every piece of `value` as an unsigned number.
void append_unsigned_list(std::string_view value, std::vector<std::uint64_t>& list);

// Appends every piece "A:B" of `value` as the removed range [A, B), unsorted
// and unmerged; a piece without ':' throws std::invalid_argument.
void append_cut_list(std::string_view value, std::vector<media::exporting::FrameRange>& ranges);

// A cut that removes no frame (empty, or reversed as in "50:40") is a typing
// slip, not a request to keep everything: throws std::invalid_argument with
// the sentence that names the first such cut.
void refuse_empty_cuts(const std::vector<media::exporting::FrameRange>& ranges);

// "true" or "false"; any other word throws std::invalid_argument.
bool parse_switch(std::string_view value);

// The fifteen transport-stream words (--ts-...): true and the field set from
// `value` when `name` is one of them (strict integers and numbers, whose
// errors are thrown; "1" or "true" for a switch, any other word false, never
// an error; texts as given); false and nothing changed for any other name.
bool parse_transport_stream_option(std::string_view name, const char* value, media::convert::MpegTsMuxOptions& options);

// The fifteen transport-stream words, each with what its value takes.
struct TransportStreamWord {
  std::string_view name;
  std::string_view takes;
};
std::vector<TransportStreamWord> transport_stream_words();

// The start PIDs lie in 32 to 8190 and the mux rate is not negative.
bool transport_stream_options_valid(const media::convert::MpegTsMuxOptions& options);

}  // namespace veltrane::worker
