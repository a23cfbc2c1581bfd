#pragma once
// The one-line envelope that every index cache file holds: the index text
// (payload) paired with the fingerprint of the source it was built from and a
// checksum over both. The envelope never looks inside the payload.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "media/index/index_text.h"
#include "media/index/source_fingerprint.h"
#include "platform/files.h"

namespace veltrane::media::index {

enum class IndexCacheStatus : std::int32_t {
  valid = 0,
  stale_source = 1,
  corrupt = 2,
  unsupported_schema = 3,
  io_error = 4,
};

struct IndexCacheValidation {
  IndexCacheStatus status = IndexCacheStatus::unsupported_schema;
  std::string detail;

  // "index-cache-validation-v1" with the status word and the detail.
  std::string to_json() const;
};

// {"schema":S,"source_identity":I,"index":P,"payload_hash":H} without a line
// feed; I is the source's current fingerprint. Fingerprint errors propagate.
std::string make_index_cache_envelope(std::string_view schema, std::string_view payload,
                                      const SourceFingerprint& identity);
std::string make_index_cache_envelope(const std::filesystem::path& source, std::string_view schema,
                                      std::string_view payload, const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// Writes the envelope and one line feed to an exclusive sibling of `cache`,
// syncs it and renames it over `cache`. True when `cache` now holds the new
// envelope; an old cache stays intact on every failure. The folder must exist.
bool write_index_cache_envelope_atomic(const std::filesystem::path& cache, std::string_view schema,
                                       std::string_view payload, const SourceFingerprint& identity);
// Writes a payload in pieces to the sink it is given; false when it could not.
using PayloadWriter = std::function<bool(const TextSink&)>;
// The same envelope with a payload written in pieces: the file takes them as
// they come, so a large payload is never held whole.
bool write_index_cache_envelope_atomic(const std::filesystem::path& cache, std::string_view schema,
                                       const PayloadWriter& write_payload, const SourceFingerprint& identity);
bool write_index_cache_envelope_atomic(const std::filesystem::path& source, const std::filesystem::path& cache,
                                       std::string_view schema, std::string_view payload,
                                       const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// Checks schema, parts, checksum, canonical form and the source fingerprint, in
// this order; the first failing check decides. Never throws for a bad cache or
// source. The first form compares with a fingerprint the caller took; the
// second takes it (a source that cannot be fingerprinted gives IO_ERROR).
IndexCacheValidation validate_index_cache_envelope(std::string_view cache_text, std::string_view expected_schema,
                                                   const SourceFingerprint& identity);
IndexCacheValidation validate_index_cache_envelope(const std::filesystem::path& source, std::string_view cache_text,
                                                   std::string_view expected_schema,
                                                   const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// Where a checked cache file holds its payload.
struct IndexCachePayloadPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The checks of validate_index_cache_envelope made on an open cache file read in
// pieces, so that a large cache is never held whole: the payload's place when
// the envelope is valid for `identity`, else empty.
std::optional<IndexCachePayloadPlace> check_index_cache_file(const platform::ReadOnlyFile& file,
                                                              std::string_view expected_schema,
                                                              const SourceFingerprint& identity);

// The payload object of an envelope, or an empty text; use after a VALID result.
std::string index_payload_from_cache(std::string_view cache_text);

// The whole file as raw bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The per-user folder "indexes" of the data folder, created private when
// missing. Empty when it cannot be created or fails the owner check: caching is
// then off.
std::optional<std::filesystem::path> index_cache_folder();

}  // namespace veltrane::media::index
