/*
 * Decides what a file name refers to and words the refusals for outputs that must not be written.
 * normalized_file_path is the common ground: same_file_path compares its results before asking the
 * disk for file identities, and output_names_an_input applies that to a list of inputs. Most file
 * system queries use the error_code forms, so a failure becomes an ordinary answer instead of an
 * exception. The answers describe the moment of the call and hold nothing open.
 */
#include "core/paths.h"

#include <algorithm>
#include <system_error>

#include "platform/files.h"

namespace veltrane::core {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Touches A to Z only and ignores the locale; the bytes of non-ASCII UTF-8 letters stay as they
// are, so É and é remain different.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string with_backslashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool is_windows_unc_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  return native.size() >= 2 && is_separator(native[0]) && is_separator(native[1]);
}

bool is_network_destination(const std::filesystem::path& path) {
  const std::string copy = with_backslashes(path.native());
  if (starts_with(copy, "\\\\?\\UNC\\")) return true;
  if (starts_with(copy, "\\\\") && !starts_with(copy, "\\\\?\\") && !starts_with(copy, "\\\\.\\")) return true;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  // A name that cannot be made absolute is treated as local.
  if (ec || absolute.empty()) return false;
  // Asks about the folder, since the destination file itself may not exist yet.
  return platform::is_on_network_file_system(absolute.parent_path());
}

std::filesystem::path normalized_file_path(const std::filesystem::path& path) {
  if (is_windows_unc_path(path)) {
    // Share names are normalised as text only, so no server is contacted; the two
    // leading separators stay (a plain lexical pass would fold them into one).
    std::string rest = with_backslashes(path.native()).substr(2);
    // Forward slashes let the path class see the components: \\srv\share\a\..\b becomes
    // srv/share/a/../b, then srv/share/b, and the two slashes are put back in front.
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return std::filesystem::path("//" + std::filesystem::path(rest).lexically_normal().string());
  }
  // Absolute first: a relative name none of whose leading components exists
  // ("SRC.MKV" beside the source) would otherwise stay relative and never
  // match the source's absolute name.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec || absolute.empty()) return path.lexically_normal();
  auto canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (!ec && !canonical.empty()) return canonical;
  // Reached when resolving fails; dots are then folded as text only and links stay unresolved.
  return absolute.lexically_normal();
}

bool is_regular_file_path(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(normalized_file_path(path), ec);
  // Only an ordinary file: a FIFO or device would block or never end when read.
  return !ec && std::filesystem::is_regular_file(status);
}

std::string regular_file_fault(const std::filesystem::path& path) {
  std::error_code error;
  switch (std::filesystem::status(path, error).type()) {
    case std::filesystem::file_type::regular:
      return {};
    case std::filesystem::file_type::not_found:
      return "does not exist";
    case std::filesystem::file_type::directory:
      return "is a folder, not a file";
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::unknown:
      // The system's message is added only when an error was reported, as an unknown type can come
      // without one.
      return "cannot be reached" + (error ? " (" + error.message() + ")" : std::string());
    default:
      return "is not a regular file";
  }
}

// Names are compared first, which also covers files that do not exist yet. Names differing only in
// ASCII case count as one file even where the file system keeps them apart.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (equal_ignoring_ascii_case(normalized_file_path(a).native(), normalized_file_path(b).native())) return true;
  const auto identity_a = platform::file_identity(a);
  if (!identity_a) return false;
  const auto identity_b = platform::file_identity(b);
  if (!identity_b) return false;
  // An inode number is unique only within its device, so both must agree.
  return identity_a->device == identity_b->device && identity_a->inode == identity_b->inode;
}

bool output_names_an_input(const std::filesystem::path& output, std::initializer_list<std::filesystem::path> inputs) {
  return std::any_of(inputs.begin(), inputs.end(),
                     [&output](const std::filesystem::path& input) { return same_file_path(input, output); });
}

std::string derived_name_refusal(const std::filesystem::path& derived, const std::filesystem::path& output) {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // something standing there; status would report it as not found.
  const std::filesystem::file_type type = std::filesystem::symlink_status(derived, error).type();
  // A name that cannot be looked at is left to the write, which fails on it.
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) return {};
  return "output " + derived.string() + " already exists and is not replaced: its name is derived from the output " +
         output.string() + ", not given; choose another output name, or move " + derived.string() +
         " away (a second run onto the same output name finds its first run's files there the same way)";
}

// Call it only for an output already found not to be a regular file: for a regular one
// regular_file_fault is empty and the sentence lacks its reason.
std::string unreplaceable_output_detail(const std::filesystem::path& output) {
  return "output " + output.string() + " " + regular_file_fault(output) +
         " and is never replaced; choose another output name";
}

std::string identical_paths_detail(const std::filesystem::path& input, const std::filesystem::path& output) {
  return "output " + output.string() + " names the input " + input.string() +
         " (the same file, or a link to it) and is never written over; choose another output name";
}

Utf8CommandLine windows_utf8_argv() {
  Utf8CommandLine line;
  line.arguments = platform::process_arguments();
  line.argv.reserve(line.arguments.size());
  // The pointers lead into the strings of `arguments`, so that list must be complete before this
  // loop and must not change afterwards. Moving the result keeps them valid, since the vector
  // hands over its elements in place; a copy's argv would still point into the original.
  for (auto& argument : line.arguments) line.argv.push_back(argument.data());
  return line;
}

}  // namespace veltrane::core
