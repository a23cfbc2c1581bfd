#pragma once
// The decoded frame index: one full decode of one video stream, one record per
// picture in display order, joined with the facts of the packet that carried it.
// The result is the "video-frame-index-v2" payload (or, with a frame limit, the
// timed "video-frame-index-sample-v1"), or an error object.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "media/index/source_fingerprint.h"

struct AVFormatContext;

namespace veltrane::media {

// Receives partial navigation texts and "{\"invalidated\":true}".
using FrameIndexProgress = std::function<void(const std::string&)>;

// Whole stream, no progress. `ordinal` counts video streams only, in container order.
std::string build_video_frame_index(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                    const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// `frame_limit` 0 indexes the whole stream; a limit gives the sample form with
// timing. A hardware build that fails in any way is repeated in software.
std::string build_video_frame_index_impl(const std::filesystem::path& source, std::uint64_t ordinal, bool hardware,
                                         std::uint64_t frame_limit, const FrameIndexProgress& progress,
                                         const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// False when the file size cannot be read or any index entry of any stream
// (position >= 0, size > 0) does not lie wholly inside the file.
bool container_packet_extents_available(const std::filesystem::path& source, const AVFormatContext* input);

}  // namespace veltrane::media
