#pragma once
// The decoded frame index with its cache, the one-frame timestamp lookup and
// the short timed decode sample.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "media/index/index_text.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_frame_index.h"

namespace veltrane::media::index {

// The cached or freshly built "video-frame-index-v2" payload, or the build's
// error object. An empty `cache` selects "<uuid>-video-<ordinal>.json" in the
// index cache folder. Builds are always software and complete, so a cache does
// not depend on this machine's hardware; error objects are never cached.
// `identity` is the source's fingerprint, taken by the caller; the second form
// takes it (its exception reaches the caller).
std::string load_or_build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                            const std::filesystem::path& cache, const SourceFingerprint& identity);
std::string load_or_build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                            const std::filesystem::path& cache,
                                            const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The same text handed to `sink` in pieces, so a long source's index is never
// held whole: a cache is copied from its file, a fresh build is written to its
// cache and to `sink` record by record. False when the sink refused a piece or
// the cache could not be read to its end after its first piece went out.
bool write_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                             const std::filesystem::path& cache, const SourceFingerprint& identity,
                             const TextSink& sink);
bool write_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                             const std::filesystem::path& cache, const TextSink& sink,
                             const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The index of a current decoded-index cache file, read in pieces so that its
// text is never held whole; empty when the file is missing, stale or not an index.
std::optional<DecodedFrameIndex> load_decoded_frame_index_cache(const std::filesystem::path& file,
                                                                const SourceFingerprint& identity);

// The same from the default cache location of the video stream `ordinal` of
// the source `identity` names; empty when there is none that is current.
std::optional<DecodedFrameIndex> cached_decoded_frame_index(const SourceFingerprint& identity, std::uint64_t ordinal);

// The same index as a value, from the default cache location (a cache whose
// text does not read as an index is rebuilt and replaced); a build reads
// `replay` when given (see build_decoded_frame_index), and goes on from
// `sample` when given and it can.
DecodedIndexBuild load_or_build_decoded_frame_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                    const SourceFingerprint& identity,
                                                    VideoPacketReplay* replay = nullptr,
                                                    ResumableSoftwareSample* sample = nullptr);

// The frame count of a current cache file of that index, from its header
// alone; none without one.
std::optional<std::uint64_t> cached_decoded_frame_count(const SourceFingerprint& identity, std::uint64_t ordinal);

// The frame count of the same index: from the header of a current cache file
// alone (a long source's index is large and its records are not needed), else
// from the index loaded or built as above; none when it cannot be made.
std::optional<std::uint64_t> decoded_frame_count(const std::filesystem::path& source, std::uint64_t ordinal,
                                                 const SourceFingerprint& identity);

// The pts of one display frame, from the cached index. Callers asking about
// many frames load the index once and use frame_pts_from_decoded_index.
std::optional<std::int64_t> indexed_frame_pts(const std::filesystem::path& source, std::uint64_t display_frame,
                                              std::uint64_t ordinal, const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// A timed "video-frame-index-sample-v1" of the first video stream: 1 to 120
// pictures (`frames` is clamped to that), hardware when asked and usable.
std::string sample_video_frame_index(const std::filesystem::path& source, std::uint64_t frames, bool hardware,
                                     const SourceFingerprinter& fingerprint = default_source_fingerprinter());

}  // namespace veltrane::media::index
