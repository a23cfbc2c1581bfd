#pragma once
// Read-only services around navigation: timestamps and damaged frames from the
// caches that already exist, and the check that an MP4 sample-table timeline,
// on which cut positions may have been placed, matches the stream before export.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/index/frame_pts_range.h"
#include "media/index/source_fingerprint.h"
#include "media/index/source_session.h"

namespace veltrane::media::index {

struct CachedVideoDamage {
  std::uint64_t video_stream = 0;             // container stream index recorded in the cache
  std::vector<std::uint64_t> corrupt_frames;  // display frames, strictly increasing
};

// Frames [first_frame, end_frame) from a navigation cache built from real
// per-frame timing (never a sample-table one) in the caller's time base.
// Never opens the media or writes anything.
std::optional<IndexedFramePtsRange> cached_navigation_frame_pts_range(const std::filesystem::path& source,
                                                                      std::uint64_t first_frame,
                                                                      std::uint64_t end_frame, std::uint64_t ordinal,
                                                                      std::int32_t time_base_num,
                                                                      std::int32_t time_base_den,
                                                                      const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The frames that failed to decode, from the navigation caches or the decoded
// frame index cache of the stream, when one of them describes exactly
// `expected_frame_count` frames.
std::optional<CachedVideoDamage> cached_video_damage(const std::filesystem::path& source,
                                                     std::uint64_t expected_frame_count, std::uint64_t ordinal,
                                                     const SourceFingerprinter& fingerprint = default_source_fingerprinter());
// The same for the session's source, its decoded index read once per session.
std::optional<CachedVideoDamage> cached_video_damage(const SourceSession& session, std::uint64_t expected_frame_count,
                                                     std::uint64_t ordinal);

// Empty when the stream's timestamps match its MP4 sample table, or when the
// source has no such table for that stream; otherwise a sentence for the user.
std::optional<std::string> validate_navigation_for_export(const std::filesystem::path& source, std::uint64_t ordinal,
                                                          const SourceFingerprinter& fingerprint = default_source_fingerprinter());

}  // namespace veltrane::media::index
