/*
 * Serves a video stream's decoded frame index from a cache file when one matches the source's
 * fingerprint, and decodes the source otherwise. A text path copies the cached file to a sink
 * without parsing it, while a value path parses it into a DecodedFrameIndex. With no explicit
 * cache path both use the same default file, picked by source uuid and stream ordinal, so what one
 * stores the other can read. The fingerprint must belong to the source passed with it, because a
 * cache hit never opens that source.
 */
#include "media/index/frame_index_cache.h"

#include <algorithm>
#include <system_error>

#include "media/index/frame_index_queries.h"
#include "media/index/index_cache.h"
#include "media/index/video_frame_index.h"

namespace veltrane::media::index {
namespace {

constexpr IndexCacheKind kind = IndexCacheKind::decoded_frame_index;

// The cache file to use, or empty when caching is off for this call.
std::optional<std::filesystem::path> frame_index_cache_path(std::uint64_t ordinal, const std::filesystem::path& cache,
                                                            const SourceFingerprint& identity) {
  // The default location can itself be unavailable, so callers must test the result even when they
  // name no file.
  if (cache.empty()) return index_cache_path(kind, identity.source_uuid, ordinal);
  // For `out/a/index.json` the folders `out/a` are made now, so that a later store finds them; a
  // bare `index.json` has no parent and skips this. A folder that already exists is no error, so
  // only a real failure turns caching off.
  if (cache.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(cache.parent_path(), error);
    if (error) return std::nullopt;
  }
  return cache;
}

// Writes a built index into its cache file record by record; a failed write
// only costs the next call a rebuild.
void store_decoded_index(const std::filesystem::path& path, const SourceFingerprint& identity,
                         const DecodedFrameIndex& index) {
  store_index_cache(kind, path, identity, [&](const TextSink& sink) { return write_json(index, sink); });
}

}  // namespace

std::optional<std::uint64_t> cached_decoded_frame_count(const SourceFingerprint& identity, std::uint64_t ordinal) {
  if (const auto path = index_cache_path(kind, identity.source_uuid, ordinal)) {
    std::string text;
    std::optional<DecodedIndexHeader> header;
    // Pieces are taken until the members before the lists have been read; a
    // header is a few kilobytes, so a text without one by a megabyte is left
    // to the whole reader below.
    stream_index_cache(kind, *path, identity, [&](std::string_view piece) {
      text += piece;
      // The header is read again from the start of the grown text after each piece, until it is
      // complete.
      header = read_decoded_index_header(text);
      // False stops the stream early. The result of the stream is therefore ignored above:
      // stopping at a found header is the normal end, not a failed read.
      return !header && text.size() < (1u << 20);
    });
    // A sample counts just the pictures it decoded, so its count must not pass for the stream's. A
    // missing or stale file leaves `header` empty and ends here as well.
    if (header && !header->sample && header->frame_count) return header->frame_count;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> decoded_frame_count(const std::filesystem::path& source, std::uint64_t ordinal,
                                                 const SourceFingerprint& identity) {
  if (const auto cached = cached_decoded_frame_count(identity, ordinal)) return cached;
  // This also writes the cache file, so a later call can be answered from the header.
  const DecodedIndexBuild built = load_or_build_decoded_frame_index(source, ordinal, identity);
  if (!built.index || !built.index->header.frame_count) return std::nullopt;
  return built.index->header.frame_count;
}

bool write_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                             const std::filesystem::path& cache, const SourceFingerprint& identity,
                             const TextSink& sink) {
  const auto path = frame_index_cache_path(ordinal, cache, identity);
  if (path) {
    const IndexCacheStream cached = stream_index_cache(kind, *path, identity, sink);
    // Only `absent` may go on to a build. Once a piece has reached the sink, a build would append
    // a second text to part of the first, so an interrupted read ends in false instead.
    if (cached != IndexCacheStream::absent) return cached == IndexCacheStream::written;
  }
  const DecodedIndexBuild built = build_decoded_frame_index(source, ordinal, false, 0, {}, identity);
  // The error object goes out as ordinary text, so true says that the sink took everything, not
  // that an index was made.
  if (!built.index) return sink(built.error);
  // Storing comes before the sink is fed, so a sink that refuses a piece does not cost the cache
  // its index.
  if (path) store_decoded_index(*path, identity, *built.index);
  return write_json(*built.index, sink);
}

std::optional<DecodedFrameIndex> load_decoded_frame_index_cache(const std::filesystem::path& file,
                                                                const SourceFingerprint& identity) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  DecodedIndexReader reader(size);
  const auto read = [&](std::string_view piece) { return reader.feed(piece); };
  // Anything short of a full copy counts as no index, including a stop because the reader refused
  // a piece.
  if (stream_index_cache(kind, file, identity, read) != IndexCacheStream::written) return std::nullopt;
  return reader.finish();
}

std::string load_or_build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                            const std::filesystem::path& cache, const SourceFingerprint& identity) {
  std::string text;
  const bool whole = write_video_frame_index(source, ordinal, cache, identity, [&](std::string_view piece) {
    text += piece;
    // This sink never refuses, which leaves a cache read that broke off as the reason for a false
    // result.
    return true;
  });
  // A cache that failed to read to its end gave part of a text: build afresh.
  return whole ? text : build_decoded_frame_index(source, ordinal, false, 0, {}, identity).text();
}

std::optional<DecodedFrameIndex> cached_decoded_frame_index(const SourceFingerprint& identity, std::uint64_t ordinal) {
  const auto path = index_cache_path(kind, identity.source_uuid, ordinal);
  if (!path) return std::nullopt;
  return load_decoded_frame_index_cache(*path, identity);
}

DecodedIndexBuild load_or_build_decoded_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                    const SourceFingerprint& identity, VideoPacketReplay* replay,
                                                    ResumableSoftwareSample* sample) {
  // A hit returns before `replay` or `sample` is touched, so the caller's objects keep their
  // state.
  if (auto cached = cached_decoded_frame_index(identity, ordinal)) return DecodedIndexBuild{std::move(cached), {}};
  const auto path = index_cache_path(kind, identity.source_uuid, ordinal);
  std::optional<DecodedIndexBuild> continued;
  // An empty result means the sample could not go on, and the ordinary build below takes over.
  // When it does go on, `replay` is not used.
  if (sample != nullptr) continued = sample->finish({});
  DecodedIndexBuild built =
      continued ? std::move(*continued) : build_decoded_frame_index(source, ordinal, false, 0, {}, identity, replay);
  if (path && built.index) store_decoded_index(*path, identity, *built.index);
  return built;
}

bool write_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                             const std::filesystem::path& cache, const TextSink& sink,
                             const SourceFingerprinter& fingerprint) {
  // The fingerprint is taken before the inner call starts, so an exception from it arrives before
  // the sink has received anything.
  return write_video_frame_index(source, ordinal, cache, fingerprint(source), sink);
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
  // A request for 0 becomes 1 and one for 500 becomes 120. Zero must not get through, as it is
  // what the complete builds above pass for their limit.
  const std::uint64_t limit = std::clamp<std::uint64_t>(frames, 1, 120);
  return build_video_frame_index_impl(source, 0, hardware, limit, {}, fingerprint);
}

}  // namespace veltrane::media::index
