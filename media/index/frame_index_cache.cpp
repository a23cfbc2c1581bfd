#include "media/index/frame_index_cache.h"

#include <algorithm>
#include <system_error>

#include "media/index/frame_index_queries.h"
#include "media/index/index_cache.h"
#include "media/index/video_frame_index.h"

namespace veltrane::media {
namespace {

constexpr IndexCacheKind kind = IndexCacheKind::decoded_frame_index;

// The cache file to use, or empty when caching is off for this call.
std::optional<std::filesystem::path> frame_index_cache_path(std::uint64_t ordinal, const std::filesystem::path& cache,
                                                            const SourceFingerprint& identity) {
  if (cache.empty()) return index_cache_path(kind, identity.source_uuid, ordinal);
  if (cache.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(cache.parent_path(), error);
    if (error) return std::nullopt;
  }
  return cache;
}

}  // namespace

std::string load_or_build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                            const std::filesystem::path& cache, const SourceFingerprint& identity) {
  const auto path = frame_index_cache_path(ordinal, cache, identity);
  if (path) {
    std::string payload = load_index_cache(kind, *path, identity);
    if (!payload.empty()) return payload;
  }
  const DecodedIndexBuild built = build_decoded_frame_index(source, ordinal, false, 0, {}, identity);
  std::string text = built.text();
  // A failed write only costs the next call a rebuild.
  if (path && built.index) store_index_cache(kind, *path, identity, text);
  return text;
}

DecodedIndexBuild load_or_build_decoded_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                    const SourceFingerprint& identity) {
  const auto path = index_cache_path(kind, identity.source_uuid, ordinal);
  if (path) {
    if (auto cached = read_decoded_frame_index(load_index_cache(kind, *path, identity)))
      return DecodedIndexBuild{std::move(cached), {}};
  }
  DecodedIndexBuild built = build_decoded_frame_index(source, ordinal, false, 0, {}, identity);
  // A failed write only costs the next call a rebuild.
  if (path && built.index) store_index_cache(kind, *path, identity, to_json(*built.index));
  return built;
}

std::string load_or_build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                            const std::filesystem::path& cache,
                                            const SourceFingerprinter& fingerprint) {
  return load_or_build_video_frame_index(source, ordinal, cache, fingerprint(source));
}

std::optional<std::int64_t> indexed_frame_pts(const std::filesystem::path& source, std::uint64_t display_frame,
                                              std::uint64_t ordinal, const SourceFingerprinter& fingerprint) {
  const DecodedIndexBuild index = load_or_build_decoded_frame_index(source, ordinal, fingerprint(source));
  if (!index.index) return std::nullopt;
  return frame_pts_from_decoded_index(*index.index, display_frame);
}

std::string sample_video_frame_index(const std::filesystem::path& source, std::uint64_t frames, bool hardware,
                                     const SourceFingerprinter& fingerprint) {
  const std::uint64_t limit = std::clamp<std::uint64_t>(frames, 1, 120);
  return build_video_frame_index_impl(source, 0, hardware, limit, {}, fingerprint);
}

}  // namespace veltrane::media
