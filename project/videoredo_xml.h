#pragma once
// What the VideoReDo project and batch files share: the five character
// references of their element texts, the one bounded read of either file and
// its crash-safe replacement. The files are scanned as byte strings, not as
// XML documents: the first match wins wherever it stands and exactly one
// level of references is decoded, which a conforming parser would not do.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::project::videoredo_xml {

// Real project and batch files are a few kilobytes.
inline constexpr std::uint64_t file_limit = 64ull * 1024 * 1024;

// The text with '"', '&', '\'', '<' and '>' written as their references;
// every other byte unchanged.
std::string xml_encode(std::string_view text);

// One left-to-right pass: "&amp;", "&lt;", "&gt;", "&quot;" and "&apos;"
// become their characters; any other '&' (numeric references too) stays.
std::string decode_references(std::string_view raw);

// Finds one pattern at positions that never go back, reusing the last answer
// while it still lies ahead: a loop over many start tags that each look for
// the same end tag stays linear in the text.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::string pattern) : text_(text), pattern_(std::move(pattern)) {}
  const std::string& pattern() const { return pattern_; }
  // The first occurrence at or after `from`; npos when there is none.
  std::size_t find(std::size_t from);

 private:
  std::string_view text_;
  std::string pattern_;
  std::size_t searched_from_ = std::string_view::npos;  // no search made yet
  std::size_t found_ = std::string_view::npos;
};

// The words of a document cut short or left open: a project's and a batch's.
inline constexpr std::string_view not_whole_project = "not a whole VideoReDo project";
inline constexpr std::string_view not_whole_batch = "not a whole VideoReDo batch project";

// Why the document whose root element is `root` is not whole: its cut list,
// a cut in it or the root element opened and never closed (the form a file
// cut short takes, which would otherwise read as a project without those
// cuts). Empty when each is closed, or when `root` has no start tag at all.
std::optional<std::string> unclosed_part(std::string_view text, std::string_view root);

// "<path> is <not whole>: <fault>", the sentence of a refused torn file.
std::string not_whole_sentence(const std::filesystem::path& path, std::string_view not_whole, std::string_view fault);

// The whole file when it is a regular file of at most file_limit bytes.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The failure texts of the three steps of a replacement.
struct WriteMessages {
  std::string_view create;
  std::string_view write;     // writing or syncing the work file
  std::string_view finalize;  // closing it and renaming it over the target
};

// Writes `text` to a fresh work file beside `path` and renames it over
// `path`. On failure the target is untouched, the work file is gone and
// `error` (when not null) receives the message of the failed step.
bool replace_file_text(const std::filesystem::path& path, std::string_view text, const WriteMessages& messages,
                       std::string* error);

// The same for a text that `write` hands to the sink it is given in pieces;
// `write` returns false when a piece was refused.
bool replace_file_pieces(const std::filesystem::path& path,
                         const std::function<bool(const std::function<bool(std::string_view)>&)>& write,
                         const WriteMessages& messages, std::string* error);

// Sets `*error` when asked for and returns false, the failure form of the readers and writers.
bool fail(std::string* error, std::string_view message);

}  // namespace veltrane::project::videoredo_xml
