/*
 * Turns a workspace record into text and back, and keeps that text as a protected blob in an open
 * file. Saving goes through `encode` and protection before the file content is replaced; loading
 * reverses this and ends in `decode`, which first parses the fields and then checks that token,
 * names and paths belong together. `encode` makes no such checks, so a record that breaks them can
 * be written but not loaded again. The token and path helpers supply the forms these checks
 * demand.
 */
#include "media/workspace/workspace_record.h"

#include <stdexcept>

#include "core/json_text.h"
#include "core/paths.h"
#include "platform/data_protection.h"
#include "platform/random_bytes.h"

namespace veltrane::media::workspace {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reports malformed text by throwing: `decode` turns that into false, while `encode` and
// `save_record` let it reach their caller.
void check_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    std::uint32_t code_point = 0;
    const std::size_t length = core::json_detail::well_formed_utf8(text, at, code_point);
    if (length == 0) throw std::range_error("path is not valid UTF-8");
    at += length;
  }
}

// Escapes just the quote and the backslash, so /a"b is written as "/a\"b". A newline in a path
// stays as it is, which `quoted_text` can read because it ends only at an unescaped quote.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : utf8(path)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string identity_line(const Identity& identity) {
  return std::to_string(identity.volume_serial_number) + ' ' + std::to_string(identity.file_index) + ' ' +
         std::to_string(identity.creation_time);
}

// Reads the record text field by field in the one form `encode` writes, so
// that an accepted text is exactly what the writer would make of its record.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  bool literal(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // Stops before the white space without consuming it, so the caller has to read the separator
  // with `literal`. A doubled separator leaves an empty word, which is refused.
  bool word(std::string& out) {
    const std::size_t start = at_;
    while (at_ < text_.size() && !is_white_space(text_[at_])) ++at_;
    out.assign(text_.substr(start, at_ - start));
    return at_ > start;
  }

  // Unsigned decimal digits, no sign and no leading zero.
  bool number(std::uint64_t& out, std::uint64_t limit) {
    std::string digits;
    // A lone "0" passes, as unrecorded identities are written with zeros, but "07" does not.
    if (!word(digits) || (digits.size() > 1 && digits.front() == '0')) return false;
    const auto value = core::parse_unsigned<std::uint64_t>(digits);
    if (!value || *value > limit) return false;
    out = *value;
    return true;
  }

  // A double-quoted text in which a backslash stands only before '"' or '\'.
  bool quoted_text(std::string& out) {
    if (!literal('"')) return false;
    out.clear();
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\\')) return false;
        c = text_[at_++];
      }
      out += c;
    }
    // The text ended before the closing quote.
    return false;
  }

  bool identity(Identity& out) {
    return number(out.volume_serial_number, UINT64_MAX) && literal(' ') && number(out.file_index, UINT64_MAX) &&
           literal(' ') && number(out.creation_time, UINT64_MAX);
  }

  // Looks ahead without moving `at_`, so `read_fields` can test for the shorter form and still
  // read the newline when a devices line follows.
  bool only_white_space_left() const {
    for (std::size_t i = at_; i < text_.size(); ++i) {
      if (!is_white_space(text_[i])) return false;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool read_fields(std::string_view text, Record& record, std::string (&paths)[4]) {
  RecordReader reader(text);
  std::string header;
  std::uint64_t process_id = 0;
  // Cleared first because the shorter form returns without touching the devices, and a reused
  // record would otherwise keep those of an earlier one.
  record.folder_devices.reset();
  if (!reader.word(header) || header != record_header || !reader.literal('\n')) return false;
  if (!reader.word(record.token) || !reader.literal('\n')) return false;
  if (!reader.number(process_id, UINT32_MAX) || !reader.literal(' ') ||
      !reader.number(record.owner_creation_time, UINT64_MAX) || !reader.literal('\n')) {
    return false;
  }
  // Loses nothing, since `number` refused values above UINT32_MAX.
  record.owner_process_id = static_cast<std::uint32_t>(process_id);
  for (auto& path : paths) {
    if (!reader.quoted_text(path) || !reader.literal('\n')) return false;
  }
  if (!reader.identity(record.local_directory_identity) || !reader.literal('\n') ||
      !reader.identity(record.staging_file_identity)) {
    return false;
  }
  // Records written before the folder devices were kept end here.
  if (reader.only_white_space_left()) return true;
  // Filled apart from the record, which takes the devices only once the whole line has been read.
  FolderDevices devices;
  if (!reader.literal('\n') || !reader.number(devices.local_root, UINT64_MAX) || !reader.literal(' ') ||
      !reader.number(devices.staging_folder, UINT64_MAX) || !reader.only_white_space_left()) {
    return false;
  }
  record.folder_devices = devices;
  return true;
}

// Ties the two nodes a clean-up removes to the token and the destination, so a well-formed text
// naming other paths is refused. For the destination /out/film.mp4 the staging file must lie in
// /out and be named with the prefix, the token and ".mp4".
bool checks_pass(const Record& record) {
  if (!token_safe(record.token)) return false;
  if (record.owner_process_id == 0 || record.owner_creation_time == 0) return false;
  for (const auto* path : {&record.source, &record.destination, &record.local_directory, &record.staging_file}) {
    if (!lexical_safe(*path)) return false;
  }
  if (record.local_directory.filename() != std::string(local_directory_prefix) + record.token) return false;
  if (record.staging_file.parent_path() != record.destination.parent_path()) return false;
  if (utf8(record.staging_file.filename()) !=
      std::string(staging_file_prefix) + record.token + utf8(record.destination.extension())) {
    return false;
  }
  // Clean-up deletes the work directory and the staging file, so neither may be the user's source
  // or destination.
  for (const auto* input : {&record.source, &record.destination}) {
    if (core::same_file_path(*input, record.local_directory) || core::same_file_path(*input, record.staging_file))
      return false;
  }
  return true;
}

}  // namespace

std::string utf8(const std::filesystem::path& path) {
  check_utf8(path.native());
  return path.native();
}

std::filesystem::path path_from_utf8(std::string_view text) {
  check_utf8(text);
  return std::filesystem::path(std::string(text));
}

bool token_safe(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Sixteen bytes give the 32 lower-case digits `token_safe` asks for, high half first: 0x3a becomes
// "3a". On failure `token` is left as it was.
bool random_token(std::string& token) {
  unsigned char bytes[16];
  if (!platform::fill_random_bytes(bytes, sizeof bytes)) return false;
  static constexpr char digits[] = "0123456789abcdef";
  token.clear();
  for (const unsigned char byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 0x0f];
  }
  return true;
}

bool lexical_safe(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || path == path.root_path()) return false;
  // System calls end a path at the first NUL, so the node opened would not be the one whose name
  // was checked.
  if (text.find('\0') != std::string::npos) return false;
  for (const auto& component : path) {
    if (component == "." || component == "..") return false;
  }
  return true;
}

// Gives an empty path for every refusal, so callers test for that instead of an error.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  auto result = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return {};
  // POSIX leaves a leading "//" to the implementation; on Linux it is "/".
  const std::string& text = result.native();
  const std::size_t extra = text.find_first_not_of('/');
  // Keeps one slash of several: in "//srv/a" the first other character is at 2, and the text from
  // 1 on is "/srv/a".
  if (extra != std::string::npos && extra > 1) result = std::filesystem::path(text.substr(extra - 1));
  if (!lexical_safe(result)) return {};
  return result;
}

// The order of fields and separators must match `read_fields`; a change to one needs the same
// change in the other.
std::string encode(const Record& record) {
  std::string text;
  text.append(record_header).append("\n");
  text.append(record.token).append("\n");
  text.append(std::to_string(record.owner_process_id)).append(" ");
  text.append(std::to_string(record.owner_creation_time)).append("\n");
  for (const auto* path : {&record.source, &record.destination, &record.local_directory, &record.staging_file}) {
    text.append(quoted(*path)).append("\n");
  }
  text.append(identity_line(record.local_directory_identity)).append("\n");
  text.append(identity_line(record.staging_file_identity)).append("\n");
  if (record.folder_devices) {
    text.append(std::to_string(record.folder_devices->local_root)).append(" ");
    text.append(std::to_string(record.folder_devices->staging_folder)).append("\n");
  }
  return text;
}

// On false `record` may already be partly overwritten, so its content must not be used.
bool decode(std::string_view text, Record& record) {
  try {
    std::string paths[4];
    if (!read_fields(text, record, paths)) return false;
    record.source = path_from_utf8(paths[0]);
    record.destination = path_from_utf8(paths[1]);
    record.local_directory = path_from_utf8(paths[2]);
    record.staging_file = path_from_utf8(paths[3]);
    return checks_pass(record);
  } catch (const std::exception&) {
    return false;
  }
}

bool save_record(const Handle& file, const Record& record) {
  // Protection comes first, so when it fails the file keeps its previous content.
  const auto blob = platform::protect_user_data(encode(record));
  return blob && platform::replace_file_content(file.get(), *blob);
}

bool load_record(const Handle& file, Record& record) {
  try {
    const auto blob = platform::read_file_content(file.get(), max_record_file_size);
    if (!blob) return false;
    const auto text = platform::unprotect_user_data(*blob);
    return text && decode(*text, record);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace veltrane::media::workspace
