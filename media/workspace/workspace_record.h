#pragma once
// Internal to the export workspace: the ownership record of one workspace, its
// text form, its protected file and the path and token tests shared by the
// workspace, the removal of owned nodes and the sweep of abandoned workspaces.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pinned_folders.h"

namespace veltrane::media::workspace {

// Device, inode and birth time of a node; all zero until recorded.
using Identity = platform::NodeIdentity;
// One owned descriptor; -1 holds none.
using Handle = platform::Descriptor;

// The devices of the folders a workspace's work directory and staging file
// are made in, taken when the record is made: where a sweep finds another
// device (a drive unmounted from the folder, another mounted on it) it does
// not reach the run's nodes.
struct FolderDevices {
  std::uint64_t local_root = 0;
  std::uint64_t staging_folder = 0;
  friend bool operator==(const FolderDevices&, const FolderDevices&) = default;
};

struct Record {
  std::string token;
  std::uint32_t owner_process_id = 0;
  std::uint64_t owner_creation_time = 0;  // start time of the owner (clock ticks since boot)
  std::filesystem::path source;
  std::filesystem::path destination;
  std::filesystem::path local_directory;
  std::filesystem::path staging_file;
  Identity local_directory_identity;
  Identity staging_file_identity;
  std::optional<FolderDevices> folder_devices;  // none in the records of earlier versions
  friend bool operator==(const Record&, const Record&) = default;
};

inline constexpr std::string_view record_header = "Veltranium-export-workspace-v1";
inline constexpr std::string_view local_directory_prefix = "veltrane-export-";
inline constexpr std::string_view staging_file_prefix = ".veltrane-delivery-";
inline constexpr std::size_t max_record_file_size = 65536;

// The nine lines of the record text and a tenth with the folder devices when
// the record has them. Throws when a path is not valid UTF-8.
std::string encode(const Record& record);

// Parses exactly the form `encode` writes (trailing white space allowed) and
// applies every check a reader needs before trusting the record; false on any
// failure, never throws. On false `record` may be partly filled.
bool decode(std::string_view text, Record& record);

// Protects `encode` of the record and replaces the whole file content with it, durably.
bool save_record(const Handle& file, const Record& record);

// Reads, unprotects and decodes the whole file; false on any failure, never throws.
bool load_record(const Handle& file, Record& record);

// The path's text, which must be valid UTF-8 (throws std::range_error otherwise).
std::string utf8(const std::filesystem::path& path);
// The path of a UTF-8 text (throws std::range_error for invalid UTF-8).
std::filesystem::path path_from_utf8(std::string_view text);

// Exactly 32 characters of "0123456789abcdef".
bool token_safe(std::string_view token);

// 16 random bytes as 32 lower-case hexadecimal digits; false when the system
// gives no random bytes.
bool random_token(std::string& token);

// Begins with '/', is not "/", holds no NUL and no "." or ".." component.
bool lexical_safe(const std::filesystem::path& path);

// The path made absolute and lexically normal, or empty when that fails
// `lexical_safe` (or the current folder is unknown).
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace veltrane::media::workspace
