#include "project/videoredo_xml.h"

#include <array>

#include "platform/files.h"

namespace veltrane::project::videoredo_xml {

namespace {

struct Reference {
  char character;
  std::string_view text;
};

constexpr std::array<Reference, 5> references = {{
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}}};

}  // namespace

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
        i += match->text.size();
        continue;
      }
    }
    decoded += raw[i++];
  }
  return decoded;
}

std::size_t ForwardFinder::find(std::size_t from) {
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
  const bool written = write([&](std::string_view piece) { return work->write(piece); });
  // Synced here so that a failing disk reports as a write, not as the rename.
  if (!written || !work->sync()) return fail(error, messages.write);
  // The work file's destructor removes it when it was not published.
  if (!work->publish(path)) return fail(error, messages.finalize);
  return true;
}

bool fail(std::string* error, std::string_view message) {
  if (error) *error = message;
  return false;
}

}  // namespace veltrane::project::videoredo_xml
