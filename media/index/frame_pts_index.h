#pragma once
// The presentation-timestamp index of one video stream ("video-frame-pts-index-v2"):
// built from one demux pass when packet order may stand for frame order,
// otherwise, where the caller allows it, projected from the decoded frame
// index. Cached per source version and stream in the index cache folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "media/index/frame_pts_range.h"
#include "media/index/source_fingerprint.h"

struct AVFormatContext;
struct AVStream;

namespace veltrane::media {

// Timestamps of display frames [first_frame, end_frame) of the stream with
// `ordinal` among the video streams; empty when no index can be made or the
// range does not lie inside it.
std::optional<IndexedFramePtsRange> indexed_frame_pts_range(const std::filesystem::path& source,
                                                            std::uint64_t first_frame, std::uint64_t end_frame,
                                                            std::uint64_t ordinal,
                                                            const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// True when the stream's frames are proven to lie on its constant frame-rate grid.
bool video_has_verified_constant_frame_timing(const std::filesystem::path& source, std::uint64_t ordinal,
                                              const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The cached or new payload, or an error object. Only "packetization requires
// decoded frame mapping" leads to the decoded route, and only with `decoded_fallback`.
std::string load_or_build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                bool decoded_fallback, const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The packet pass alone: the packet form of the payload or an error object.
std::string build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// Whether packet order may stand for frame order for this container, codec and field order.
bool packet_frame_mapping_supported(const AVFormatContext* input, const AVStream* stream);

// Timestamps of frames [0, end_frame) from the navigation projection of a
// decoded frame index (a sample index too, with `accept_sample`).
std::optional<IndexedFramePtsRange> decoded_projection_frame_pts(const std::string& decoded_index,
                                                                 std::uint64_t end_frame, bool accept_sample);

}  // namespace veltrane::media
