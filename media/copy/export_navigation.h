#pragma once
// The frame-map check an export runs before it writes anything: the AV1 video
// streams it delivers must match their MP4 sample tables.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/index/source_fingerprint.h"
#include "media/index/source_session.h"

namespace veltrane::media::copy {

enum class NavigationExportSelection : std::int32_t {
  first_video = 0,      // the first video stream that is not an attached picture
  best_video = 1,       // FFmpeg's best video stream
  delivered_video = 2,  // the video streams the RangeStreamSelection of `streams` delivers
};

// Empty when every examined AV1 stream passed (or none was examined); otherwise
// the first message. Attached pictures are never examined; streams of other
// codecs always pass.
std::optional<std::string> validate_export_navigation(
    const std::filesystem::path& source, NavigationExportSelection selection, const std::vector<std::uint64_t>& streams,
    const index::SourceFingerprinter& fingerprint = index::default_source_fingerprinter());

}  // namespace veltrane::media::copy

namespace veltrane::media::copy {

// The same check read through an open session.
std::optional<std::string> validate_export_navigation(const index::SourceSession& source,
                                                      NavigationExportSelection selection,
                                                      const std::vector<std::uint64_t>& streams);

}  // namespace veltrane::media::copy
