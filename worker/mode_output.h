#pragma once
// How every mode ends: one text on standard output and the exit code for its outcome.

#include <functional>
#include <string_view>

#include "media/index/index_text.h"

namespace veltrane::worker {

inline constexpr int exit_passed = 0;
inline constexpr int exit_invalid_request = 2;
inline constexpr int exit_not_passed = 5;  // the operation ran and did not pass

// The engine's services report a failure by an "error" member in their text.
bool service_text_passed(std::string_view text);

// Writes `text` and a newline to standard output, flushed, so a caller that
// reads the line sees it before the exit; returns 0 when passed, else 5.
int print_mode_text(std::string_view text, bool passed);

// "PASSED" or "FAILED", the status word of the modes' own lines.
std::string_view status_word(bool passed);

// print_mode_text with the outcome the service text reports.
int print_service_text(std::string_view text);

// print_service_text for a text written in pieces, so a long one is never held
// whole: `write` hands each piece to the sink it is given and returns false
// when the text could not be written whole (then the outcome is 5).
int print_service_pieces(const std::function<bool(const media::index::TextSink&)>& write);

}  // namespace veltrane::worker
