/*
 * Scans project text as bytes for elements left open, converts five characters to and from their
 * references, and replaces files through a work file beside the target. The check for open
 * elements walks start tags from left to right and asks a ForwardFinder for the matching end tag,
 * so one search can answer several start tags. Both replacement functions create, write, sync and
 * then publish the work file, and the first step that refuses returns through fail with its own
 * message.
 */
#include "project/videoredo_xml.h"

#include <array>
#include <utility>

#include "platform/files.h"

namespace veltrane::project::videoredo_xml {

namespace {

struct Reference {
  char character;
  std::string_view text;
};

// Encoding looks up a row by its character, decoding by its text. No text here is the beginning of
// another, so the order of the rows does not matter.
constexpr std::array<Reference, 5> references = {{
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}}};

// The first start tag "<name" (followed by a space, '>' or '/') at or after `from`.
std::size_t find_start_tag(std::string_view text, std::string_view name, std::size_t from) {
  while (from < text.size()) {
    const std::size_t open = text.find('<', from);
    if (open == std::string_view::npos) return open;
    // Index of the byte after the name, which must end the name: in "<cuts><cut>" a search for
    // "cut" sees 's' at offset 0, moves on and returns 6. A name that runs to the end of the text
    // has no such byte and is no match.
    const std::size_t next = open + 1 + name.size();
    if (text.substr(open + 1).starts_with(name) && next < text.size()) {
      const char follower = text[next];
      if (follower == ' ' || follower == '\t' || follower == '\n' || follower == '\r' || follower == '>' ||
          follower == '/') {
        return open;
      }
    }
    from = open + 1;
  }
  return std::string_view::npos;
}

// Whether the element whose start tag begins at `start` is closed by "</name>"
// after it (or is self-closing); `ends` finds that end tag.
bool element_closed(std::string_view text, std::size_t start, ForwardFinder& ends) {
  const std::size_t tag_end = text.find('>', start);
  if (tag_end == std::string_view::npos) return false;
  return text[tag_end - 1] == '/' || ends.find(tag_end + 1) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> unclosed_part(std::string_view text, std::string_view root) {
  const std::size_t root_start = find_start_tag(text, root, 0);
  if (root_start == std::string_view::npos) return std::nullopt;
  ForwardFinder list_ends(text, "</CutList>");
  for (std::size_t list = find_start_tag(text, "CutList", root_start); list != std::string_view::npos;
       list = find_start_tag(text, "CutList", list + 1)) {
    if (!element_closed(text, list, list_ends)) return "the cut list is not closed";
  }
  // A cut ends before the next cut begins and before the end of its list.
  ForwardFinder cut_ends(text, "</cut>");
  ForwardFinder cut_list_ends(text, "</CutList>");
  std::size_t cut = find_start_tag(text, "cut", root_start);
  while (cut != std::string_view::npos) {
    const std::size_t tag_end = text.find('>', cut);
    if (tag_end == std::string_view::npos) return "a cut has no end";
    const std::size_t next = find_start_tag(text, "cut", tag_end + 1);
    if (text[tag_end - 1] != '/') {
      const std::size_t end = cut_ends.find(tag_end + 1);
      // With no further cut or no list end the compared value is npos, the largest size, so that
      // limit never rejects. In "<cut><cut></cut>" the first cut's end tag lies after the second
      // start tag, so the first cut is reported.
      if (end == std::string_view::npos || end > next || end > cut_list_ends.find(tag_end + 1)) return "a cut has no end";
    }
    cut = next;
  }
  std::string root_end = "</";
  root_end += root;
  root_end += '>';
  ForwardFinder root_ends(text, std::move(root_end));
  if (element_closed(text, root_start, root_ends)) return std::nullopt;
  std::string fault = "the root element ";
  fault += root;
  fault += " is not closed";
  return fault;
}

std::string not_whole_sentence(const std::filesystem::path& path, std::string_view not_whole, std::string_view fault) {
  std::string sentence = path.string();
  sentence += " is ";
  sentence += not_whole;
  sentence += ": ";
  sentence += fault;
  return sentence;
}

std::string xml_encode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    std::string_view replacement;
    for (const Reference& reference : references) {
      if (reference.character == c) replacement = reference.text;
    }
    if (replacement.empty()) {
      encoded += c;
    } else {
      encoded += replacement;
    }
  }
  return encoded;
}

std::string decode_references(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '&') {
      const std::string_view rest = raw.substr(i);
      const Reference* match = nullptr;
      for (const Reference& reference : references) {
        if (rest.starts_with(reference.text)) match = &reference;
      }
      if (match) {
        decoded += match->character;
        // Steps over the whole reference, so its decoded character is not read again: "&amp;lt;"
        // gives '&' and goes on at "lt;", ending as "&lt;" and not as '<'.
        i += match->text.size();
        continue;
      }
    }
    decoded += raw[i++];
  }
  return decoded;
}

std::size_t ForwardFinder::find(std::size_t from) {
  // An earlier answer still holds if its search began at or before `from` and it found nothing, or
  // found a place not yet passed. After a search from 10 that found 50, a query at 30 returns 50
  // at once, while 51 or 5 searches again.
  const bool answered = searched_from_ != std::string_view::npos && searched_from_ <= from;
  if (answered && (found_ == std::string_view::npos || found_ >= from)) return found_;
  searched_from_ = from;
  found_ = from > text_.size() ? std::string_view::npos : text_.find(pattern_, from);
  return found_;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  return platform::read_regular_file(path, file_limit);
}

bool replace_file_text(const std::filesystem::path& path, std::string_view text, const WriteMessages& messages,
                       std::string* error) {
  std::optional<platform::WorkFile> work = platform::WorkFile::create(platform::unique_sibling(path, "tmp"));
  if (!work) return fail(error, messages.create);
  // Synced here so that a failing disk reports as a write, not as the rename.
  if (!work->write(text) || !work->sync()) return fail(error, messages.write);
  // The work file's destructor removes it when it was not published.
  if (!work->publish(path)) return fail(error, messages.finalize);
  return true;
}

bool replace_file_pieces(const std::filesystem::path& path,
                         const std::function<bool(const std::function<bool(std::string_view)>&)>& write,
                         const WriteMessages& messages, std::string* error) {
  std::optional<platform::WorkFile> work = platform::WorkFile::create(platform::unique_sibling(path, "tmp"));
  if (!work) return fail(error, messages.create);
  // The sink refers to the local work file, so `write` must not keep it beyond this call. A false
  // result skips the sync and gives the write message.
  const bool written = write([&](std::string_view piece) { return work->write(piece); });
  // Synced here so that a failing disk reports as a write, not as the rename.
  if (!written || !work->sync()) return fail(error, messages.write);
  // The work file's destructor removes it when it was not published.
  if (!work->publish(path)) return fail(error, messages.finalize);
  return true;
}

bool fail(std::string* error, std::string_view message) {
  // Callers that need no text pass null. Returning false lets a caller set the message and leave
  // in one statement.
  if (error) *error = message;
  return false;
}

}  // namespace veltrane::project::videoredo_xml
