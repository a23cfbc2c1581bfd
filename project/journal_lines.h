#pragma once
// The project journal read line by line in one forward pass, in blocks, so
// memory stays bounded by the line limit whatever the file holds.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace veltrane::project {

// Longest journal line the readers take, line feed and carriage return not counted.
inline constexpr std::size_t journal_line_limit = 16 * 1024 * 1024;

struct JournalLine {
  // Without its line feed and a carriage return before it; empty when over the limit.
  std::string_view text;
  bool over_limit = false;
  // False only for a last line that the end of the file cut short.
  bool ended_by_line_feed = true;
};

enum class JournalRead {
  end_of_file,   // every line was visited
  stopped,       // the visitor asked to stop
  not_opened,    // missing, unreadable, or not a regular file (never blocks on a FIFO)
  read_error,    // the lines before the error were visited
};

// Calls `visit` with each line in file order until it returns false.
JournalRead read_journal_lines(const std::filesystem::path& path,
                               const std::function<bool(const JournalLine&)>& visit);

}  // namespace veltrane::project
