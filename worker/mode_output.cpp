/*
 * Writes a mode's text to standard output and turns its outcome into the exit code, for whole
 * texts and for texts that arrive in pieces.
 */
#include "worker/mode_output.h"

#include <cstdio>

namespace veltrane::worker {

namespace {

constexpr std::string_view error_member = "\"error\"";

}  // namespace

// The closing quote is part of the search, so a member named "errors" does not count as a failure.
bool service_text_passed(std::string_view text) { return text.find(error_member) == std::string_view::npos; }

int print_mode_text(std::string_view text, bool passed) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return passed ? exit_passed : exit_not_passed;
}

std::string_view status_word(bool passed) { return passed ? "PASSED" : "FAILED"; }

int print_service_text(std::string_view text) { return print_mode_text(text, service_text_passed(text)); }

int print_service_pieces(const std::function<bool(const media::index::TextSink&)>& write) {
  media::index::PieceSearch error(error_member);
  const bool whole = write([&](std::string_view piece) {
    error.feed(piece);
    // A short write returns false, which tells the writer that the piece was not fully written.
    return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
  });
  // The pieces are already written, so the empty text adds just the newline and the flush.
  return print_mode_text("", whole && !error.found());
}

}  // namespace veltrane::worker
