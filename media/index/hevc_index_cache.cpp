/*
 * Builds, stores, checks and repairs the cached access-unit report of an HEVC source. Building
 * reads the whole source anew, and the envelope made here and its validation take their schema
 * from the same cache kind entry. Recovery checks the cache, rebuilds it unless it is valid, then
 * checks again.
 */
#include "media/index/hevc_index_cache.h"

#include <optional>

#include "media/index/hevc_access_units.h"
#include "platform/files.h"

namespace veltrane::media::index {

namespace {

constexpr std::string_view detail_rebuild_failed = "cache rebuild or atomic replacement failed";
constexpr std::string_view detail_rebuilt = "cache rebuilt atomically from source";

// The index report of the whole source, or empty when it cannot be opened or
// read. Read, not mapped: a source cut short meanwhile gives a shorter index,
// which the caller's source check refuses, and never a fault on a lost page.
std::optional<std::string> index_report_of(const std::filesystem::path& source) {
  const auto file = platform::ReadOnlyFile::open(source);
  if (!file) return std::nullopt;
  const auto index = index_hevc_annex_b_file(*file);
  if (!index) return std::nullopt;
  return index->to_json();
}

}  // namespace

std::string_view hevc_index_cache_schema() {
  return index_cache_kind(IndexCacheKind::hevc_access_units).envelope_schema;
}

std::string make_hevc_index_cache(const std::filesystem::path& source, const SourceFingerprinter& fingerprint) {
  const auto report = index_report_of(source);
  // Failure shows as an empty text, which the caller has to test for before using the envelope.
  if (!report) return {};
  return make_index_cache_envelope(source, hevc_index_cache_schema(), *report, fingerprint);
}

bool write_hevc_index_cache_atomic(const std::filesystem::path& source, const std::filesystem::path& cache,
                                   const SourceFingerprinter& fingerprint) {
  const auto report = index_report_of(source);
  // Returns before the store is called, so an unreadable source leaves an existing cache file as
  // it was.
  if (!report) return false;
  return store_index_cache(IndexCacheKind::hevc_access_units, cache, fingerprint(source), *report);
}

IndexCacheValidation validate_hevc_index_cache(const std::filesystem::path& source, std::string_view cache_text,
                                               const SourceFingerprinter& fingerprint) {
  return validate_index_cache_envelope(source, cache_text, hevc_index_cache_schema(), fingerprint);
}

IndexCacheValidation recover_hevc_index_cache(const std::filesystem::path& source, const std::filesystem::path& cache,
                                              const SourceFingerprinter& fingerprint) {
  IndexCacheValidation first = validate_hevc_index_cache(source, read_text(cache), fingerprint);
  // Any other status leads to a rebuild, whatever the reason for it.
  if (first.status == IndexCacheStatus::valid) return first;
  if (!write_hevc_index_cache_atomic(source, cache, fingerprint)) {
    // Replaces the first check's result, so the caller learns that the repair failed rather than
    // what was wrong with the old cache.
    return {IndexCacheStatus::io_error, std::string(detail_rebuild_failed)};
  }
  // Reads the file back instead of relying on the store's result, so the status describes what is
  // on disk now. It can still be other than valid, for instance when the source changed meanwhile.
  IndexCacheValidation second = validate_hevc_index_cache(source, read_text(cache), fingerprint);
  // Tells a rebuilt cache from one that was valid at once, as both have the same status. A failed
  // second check keeps its own detail.
  if (second.status == IndexCacheStatus::valid) second.detail = detail_rebuilt;
  return second;
}

}  // namespace veltrane::media::index
