#pragma once
// The fingerprint by which a media file is recognised again: its size, its
// last-write time and hashes of only its first and last 64 KiB, so taking it
// costs two small reads whatever the file's size.

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::platform {
class ReadOnlyFile;
struct OpenFileState;
}

namespace veltrane::core {

struct SourceIdentity {
  std::string canonical_path;          // UTF-8 form of normalized_file_path
  std::uint64_t byte_length = 0;
  std::int64_t modification_time = 0;  // last write, nanoseconds since 1970-01-01 UTC
  std::string first_block_hash;        // 16 lower-case hexadecimal digits
  std::string last_block_hash;         // 16 lower-case hexadecimal digits
  std::string source_uuid;             // "source-" and 16 lower-case hexadecimal digits

  // Throws std::runtime_error ("source is not a regular file", "cannot open source
  // file", "cannot read source file", "source offset is too large"); errors of the
  // standard file system calls pass through unchanged.
  // Share names ("//server/share/...") are read through one descriptor. The
  // uuid is made from the time in the unit it has always been made from, so
  // stored uuids stay valid: for share names 100-nanosecond intervals since
  // 1601, for local names the tick count of the standard library's file clock.
  static SourceIdentity from_file(const std::filesystem::path& path);

  // The same for a local name whose file the caller holds open: both blocks are
  // read through `file`, so taking it again later costs no open. Size and time
  // are `observed`, the file's state the caller took through `file` before
  // anything of it was read: a change made while the blocks are read then
  // shows against that state, never becomes part of it.
  static SourceIdentity from_open_file(const std::filesystem::path& path, const platform::ReadOnlyFile& file,
                                       const platform::OpenFileState& observed);

  // One compact "source-identity-v1" object.
  std::string to_json() const;
};

}  // namespace veltrane::core
