#include "media/index/frame_index_cache.h"

#include <algorithm>
#include <system_error>

#include "media/index/frame_index_queries.h"
#include "media/index/index_cache_envelope.h"
#include "media/index/video_frame_index.h"

namespace veltrane::media {
namespace {

constexpr const char* cache_schema = "video-frame-index-cache-v2";

// The cache file to use, or empty when caching is off for this call.
std::optional<std::filesystem::path> frame_index_cache_path(const std::filesystem::path& source,
                                                            std::uint64_t ordinal,
                                                            const std::filesystem::path& cache,
                                                            const SourceFingerprinter& fingerprint) {
  if (cache.empty()) {
    const std::string uuid = fingerprint(source).source_uuid;
    const auto folder = index_cache_folder();
    if (!folder) return std::nullopt;
    return *folder / (uuid + "-video-" + std::to_string(ordinal) + ".json");
  }
  if (cache.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(cache.parent_path(), error);
    if (error) return std::nullopt;
  }
  return cache;
}

}  // namespace

std::string load_or_build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                            const std::filesystem::path& cache,
                                            const SourceFingerprinter& fingerprint) {
  const auto path = frame_index_cache_path(source, ordinal, cache, fingerprint);
  if (path) {
    const std::string text = read_text(*path);
    if (validate_index_cache_envelope(source, text, cache_schema, fingerprint).status == IndexCacheStatus::valid) {
      std::string payload = index_payload_from_cache(text);
      if (payload.find("\"schema\":\"video-frame-index-v2\"") != std::string::npos &&
          payload.find("\"indexer_revision\":5") != std::string::npos) {
        return payload;
      }
    }
  }
  std::string built = build_video_frame_index(source, ordinal, false, fingerprint);
  if (path && built.find("\"error\"") == std::string::npos) {
    // A failed write only costs the next call a rebuild.
    write_index_cache_envelope_atomic(source, *path, cache_schema, built, fingerprint);
  }
  return built;
}

std::optional<std::int64_t> indexed_frame_pts(const std::filesystem::path& source, std::uint64_t display_frame,
                                              std::uint64_t ordinal, const SourceFingerprinter& fingerprint) {
  return frame_pts_from_decoded_index(load_or_build_video_frame_index(source, ordinal, {}, fingerprint),
                                      display_frame);
}

std::string sample_video_frame_index(const std::filesystem::path& source, std::uint64_t frames, bool hardware,
                                     const SourceFingerprinter& fingerprint) {
  const std::uint64_t limit = std::clamp<std::uint64_t>(frames, 1, 120);
  return build_video_frame_index_impl(source, 0, hardware, limit, {}, fingerprint);
}

}  // namespace veltrane::media
