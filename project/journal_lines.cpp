/*
 * Reads a file block by block, joins the pieces of each line across block borders and hands
 * finished lines to a callback. For each block, take gathers bytes up to a line feed or the
 * block's end, and finish_line judges the line, visits it and resets the shared line and
 * over_limit for the next one. A false from the callback ends the pass at once.
 */
#include "project/journal_lines.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace veltrane::project {

namespace {

constexpr std::size_t read_block_size = 64 * 1024;

}  // namespace

JournalRead read_journal_lines(const std::filesystem::path& path,
                               const std::function<bool(const JournalLine&)>& visit) {
  const std::optional<platform::ReadOnlyFile> file = platform::ReadOnlyFile::open(path);
  if (!file) return JournalRead::not_opened;

  std::vector<char> block(read_block_size);
  std::string line;        // the current line so far, at most the limit plus a carriage return
  bool over_limit = false;  // the current line passed the limit; its rest is skipped unread
  const auto finish_line = [&](bool ended_by_line_feed) {
    if (ended_by_line_feed && !over_limit && !line.empty() && line.back() == '\r') line.pop_back();
    JournalLine visited;
    visited.over_limit = over_limit || line.size() > journal_line_limit;
    // The text is a view into the line buffer, which is cleared right after the visit, so a
    // visitor must copy what it wants to keep.
    if (!visited.over_limit) visited.text = line;
    visited.ended_by_line_feed = ended_by_line_feed;
    const bool more = visit(visited);
    line.clear();
    over_limit = false;
    return more;
  };
  const auto take = [&](const char* bytes, std::size_t count) {
    if (over_limit) return;
    // One byte beyond the limit is let in because it may be a carriage return that finish_line
    // drops; if it is not, finish_line still marks the line as over the limit.
    if (line.size() + count > journal_line_limit + 1) {
      over_limit = true;
      line.clear();
      line.shrink_to_fit();
      return;
    }
    // Grown by hand so the capacity never passes the limit, as doubling would.
    if (line.size() + count > line.capacity()) {
      line.reserve(std::min(std::max(2 * line.capacity(), line.size() + count), journal_line_limit + 1));
    }
    line.append(bytes, count);
  };

  std::uint64_t offset = 0;
  while (true) {
    const std::optional<std::size_t> read = file->read_at(offset, block.data(), block.size());
    if (!read) return JournalRead::read_error;
    if (*read == 0) break;
    offset += *read;
    const char* start = block.data();
    const char* end = block.data() + *read;
    while (start < end) {
      const char* feed = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
      take(start, static_cast<std::size_t>((feed ? feed : end) - start));
      if (!feed) break;
      if (!finish_line(true)) return JournalRead::stopped;
      start = feed + 1;
    }
  }
  // A file ending in a line feed gets no extra empty line here. An over-long last line has an
  // empty buffer, so its flag must be tested too.
  if ((!line.empty() || over_limit) && !finish_line(false)) return JournalRead::stopped;
  return JournalRead::end_of_file;
}

}  // namespace veltrane::project
