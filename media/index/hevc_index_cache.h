#pragma once
// The HEVC access-unit index of a raw Annex-B file kept as a cache file in the
// index cache envelope, with its validator and a self-repairing recovery. The
// source is read forward in pieces, never held whole, so multi-gigabyte
// streams index.

#include <filesystem>
#include <string>
#include <string_view>

#include "media/index/index_cache.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/source_fingerprint.h"

namespace veltrane::media::index {

// The envelope schema of the access-unit cache, from the index cache table.
std::string_view hevc_index_cache_schema();

// The envelope (no line feed) of the source's index; empty when the source
// cannot be opened. Fingerprint errors propagate.
std::string make_hevc_index_cache(const std::filesystem::path& source,
                                  const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// Indexes the source and replaces `cache` atomically; false when the source
// cannot be opened or the write fails (an old cache then stays intact). The
// cache folder must exist.
bool write_hevc_index_cache_atomic(const std::filesystem::path& source, const std::filesystem::path& cache,
                                   const SourceFingerprinter& fingerprint = default_source_fingerprinter());

IndexCacheValidation validate_hevc_index_cache(const std::filesystem::path& source, std::string_view cache_text,
                                               const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// Validates the cache file and, unless it is VALID, rebuilds it from the
// source and validates it again: VALID "cache rebuilt atomically from source",
// IO_ERROR "cache rebuild or atomic replacement failed", or the second
// validation's own result.
IndexCacheValidation recover_hevc_index_cache(const std::filesystem::path& source, const std::filesystem::path& cache,
                                              const SourceFingerprinter& fingerprint = default_source_fingerprinter());

}  // namespace veltrane::media::index
