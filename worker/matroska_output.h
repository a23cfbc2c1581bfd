#pragma once
// The modes that write only Matroska refuse an output named for another
// container before the source is read: the file would hold Matroska bytes
// under a name that promises something else.

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::worker {

// The sentence refusing `output` for `mode` (its option word), naming the
// output's extension and `other_container` (the mode that writes the others);
// none for a .mkv name, and for an output that is the `input` or no file at
// all, which the mode's own checks refuse in their words.
std::optional<std::string> matroska_only_output_refusal(const std::string& input, const std::string& output,
                                                        std::string_view mode, std::string_view other_container);

}  // namespace veltrane::worker
