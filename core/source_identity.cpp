#include "core/source_identity.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "platform/files.h"
#include "platform/filetime.h"

namespace veltrane::core {

namespace {

constexpr std::uint64_t block_size = 65536;

// The block hash is FNV-1a 64 started from this engine's own offset basis, so its
// values never coincide with the payload hashes that use the standard basis.
constexpr std::uint64_t identity_offset_basis = 0x56454c5452414e45ull;  // "VELTRANE"
constexpr std::uint64_t fnv_prime = 0x100000001b3ull;

std::string hash_bytes(std::string_view bytes) {
  std::uint64_t state = identity_offset_basis;
  for (char byte : bytes) {
    state ^= static_cast<unsigned char>(byte);
    state *= fnv_prime;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state));
  return std::string(text, 16);
}

// `count` bytes at `offset` of an open file, fewer at its end.
std::vector<char> read_file_block(const platform::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t count) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::runtime_error("source offset is too large");
  }
  std::vector<char> bytes(static_cast<std::size_t>(count));
  if (count == 0) return bytes;
  const auto got = file.read_at(offset, bytes.data(), bytes.size());
  if (!got) throw std::runtime_error("cannot read source file");
  bytes.resize(*got);
  return bytes;
}

std::uint64_t last_block_offset(std::uint64_t size) { return size < block_size ? 0 : size - block_size; }

// The uuid: a hash of the path, the size, the time and both block hashes.
// `uuid_time` is the time in the unit the uuid has always been made from (see
// the header), so a file keeps the uuid that stored projects and plans hold.
void finish_identity(SourceIdentity& identity, const std::filesystem::path& normalized, std::int64_t uuid_time,
                     const std::vector<char>& first, const std::vector<char>& last) {
  identity.canonical_path = normalized.string();
  identity.first_block_hash = hash_bytes(std::string_view(first.data(), first.size()));
  identity.last_block_hash = hash_bytes(std::string_view(last.data(), last.size()));

  std::string text = identity.canonical_path;
  text += '|';
  text += std::to_string(identity.byte_length);
  text += '|';
  text += std::to_string(uuid_time);
  text += '|';
  text += identity.first_block_hash;
  text += '|';
  text += identity.last_block_hash;
  identity.source_uuid = "source-" + hash_bytes(text);
}

// The tick count std::filesystem::last_write_time gives for this time.
std::int64_t file_clock_ticks(std::int64_t whole_seconds, std::int64_t extra_nanoseconds) {
  using namespace std::chrono;
  const system_clock::time_point time{
      duration_cast<system_clock::duration>(seconds{whole_seconds} + nanoseconds{extra_nanoseconds})};
  return static_cast<std::int64_t>(file_clock::from_sys(time).time_since_epoch().count());
}

std::int64_t unix_nanoseconds(std::int64_t whole_seconds, std::int64_t extra_nanoseconds) {
  return whole_seconds * 1000000000 + extra_nanoseconds;
}

// A FILETIME (100-nanosecond intervals since 1601) as nanoseconds since 1970.
std::int64_t unix_nanoseconds_from_filetime(std::int64_t filetime) {
  return (filetime - platform::filetime_epoch_offset_seconds * 10000000) * 100;
}

// Size and time as observed through the open descriptor before the reads,
// both blocks through that descriptor.
SourceIdentity local_identity(const std::filesystem::path& normalized, const platform::ReadOnlyFile& file,
                              const platform::OpenFileState& observed) {
  SourceIdentity identity;
  identity.byte_length = observed.size;
  identity.modification_time = unix_nanoseconds(observed.modified_seconds, observed.modified_nanoseconds);
  const std::uint64_t count = std::min(identity.byte_length, block_size);
  const std::vector<char> first = read_file_block(file, 0, count);
  const std::vector<char> last = read_file_block(file, last_block_offset(identity.byte_length), count);
  finish_identity(identity, normalized, file_clock_ticks(observed.modified_seconds, observed.modified_nanoseconds),
                  first, last);
  return identity;
}

}  // namespace

SourceIdentity SourceIdentity::from_file(const std::filesystem::path& path) {
  const std::filesystem::path normalized = normalized_file_path(path);
  if (!is_windows_unc_path(path)) {
    if (const std::string fault = regular_file_fault(normalized); !fault.empty()) {
      throw std::runtime_error("source is not a regular file: " + path.string() + " " + fault);
    }
    // One open for both blocks: every open of a source costs a round trip on a network drive.
    const auto file = platform::ReadOnlyFile::open(normalized);
    if (!file) throw std::runtime_error("cannot open source file: " + path.string());
    const auto observed = file->state();
    if (!observed) throw std::runtime_error("cannot read source file");
    return local_identity(normalized, *file, *observed);
  }
  // One descriptor for size, time and both blocks, as a share may change between calls.
  const auto file = platform::ReadOnlyFile::open(normalized);
  if (!file) throw std::runtime_error("source is not a regular file: " + path.string() + " does not open");
  SourceIdentity identity;
  identity.byte_length = file->size();
  identity.modification_time = unix_nanoseconds_from_filetime(file->modification_time());
  const std::uint64_t count = std::min(identity.byte_length, block_size);
  const std::vector<char> first = read_file_block(*file, 0, count);
  const std::vector<char> last = read_file_block(*file, last_block_offset(identity.byte_length), count);
  finish_identity(identity, normalized, file->modification_time(), first, last);
  return identity;
}

SourceIdentity SourceIdentity::from_open_file(const std::filesystem::path& path, const platform::ReadOnlyFile& file,
                                              const platform::OpenFileState& observed) {
  return local_identity(normalized_file_path(path), file, observed);
}

std::string SourceIdentity::to_json() const {
  std::string json = "{\"schema\":\"source-identity-v1\",\"canonical_path\":";
  json += json_quote(canonical_path);
  json += ",\"byte_length\":";
  json += std::to_string(byte_length);
  json += ",\"modification_time\":";
  json += std::to_string(modification_time);
  json += ",\"first_block_hash\":\"";
  json += first_block_hash;
  json += "\",\"last_block_hash\":\"";
  json += last_block_hash;
  json += "\",\"source_uuid\":\"";
  json += source_uuid;
  json += "\"}";
  return json;
}

}  // namespace veltrane::core
