#pragma once
// Frame timeline of one video track of an MP4 file, read straight from its
// sample tables with plain file reads: no FFmpeg, no media data, no decoding.
// The reader accepts only a narrow, non-fragmented layout and refuses anything
// else, so that callers can fall back to decoding.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/files.h"

namespace veltrane::media::index {

struct Av1Mp4Navigation {
  std::uint32_t time_base_num = 1;
  std::uint32_t time_base_den = 0;  // media timescale of the track
  // Presentation time of every sample, ascending; its length is the frame count.
  std::vector<std::int64_t> frame_pts;
  // Delta of the last decode-time entry: the duration of the last sample in decode order.
  std::uint64_t last_frame_duration = 0;
  // 0-based decode-order indexes of the sync samples (all when the track has no stss).
  std::vector<std::uint64_t> sync_samples;
  // Top-level box headers plus the whole moov payload.
  std::uint64_t metadata_bytes_read = 0;
  bool h264 = false;
};

// The timeline of the `ordinal`-th video track ("vide" handler, moov order) when
// it is an AV1 (av01/av1C) or H.264 (avc1/avc3/avcC) track of the accepted shape.
// Empty otherwise. `read_failure`, when given, is cleared on entry and set only
// when the file could not be opened or read, or changed while it was read; an
// empty result with the flag clear is a refusal (no such track included).
std::optional<Av1Mp4Navigation> read_av1_mp4_navigation(const std::filesystem::path& path, std::uint64_t ordinal,
                                                        bool* read_failure = nullptr);
std::optional<Av1Mp4Navigation> read_h264_mp4_navigation(const std::filesystem::path& path, std::uint64_t ordinal,
                                                         bool* read_failure = nullptr);
// Either of the two, AV1 first, from one read of the file: through `held` when
// the caller already holds `path` open (no further open), else by opening it.
std::optional<Av1Mp4Navigation> read_mp4_sample_table_navigation(const std::filesystem::path& path,
                                                                 std::uint64_t ordinal, bool* read_failure = nullptr,
                                                                 const platform::ReadOnlyFile* held = nullptr);

// The decode-time table of the `ordinal`-th video track of a non-fragmented
// MP4 or MOV file, any codec: its media timescale, its sample count and the
// delta of its last entry (the last sample's own duration, which cameras
// write as the step before it and FFmpeg 5.1's reader may give as one tick).
struct Mp4LastSample {
  std::uint32_t timescale = 0;
  std::uint64_t samples = 0;
  std::uint64_t last_duration = 0;
};
// Empty when the file has no such track or a table it cannot read.
std::optional<Mp4LastSample> read_mp4_last_sample(const std::filesystem::path& path, std::uint64_t ordinal);

}  // namespace veltrane::media::index
