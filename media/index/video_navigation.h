#pragma once
// Navigation: the editor's frame map of one video stream ("worker-navigation-v1"),
// made as cheaply as it can be trusted and cached per source, stream and
// decoding preference.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "media/index/source_fingerprint.h"
#include "media/index/video_frame_index.h"

namespace veltrane::media::index {

// Tries, in order: the navigation cache; a cached decoded frame index; the MP4
// sample tables and the packet-verified timestamps, each checked against a
// short decode; a full decode (software, or hardware when timed
// samples show it at least 10% faster). `progress` (may be empty) receives the
// partial texts of a full decode. Returns the finished text or an error form;
// throws what `fingerprint` throws. The source is fingerprinted once before
// and once after, so that a source replaced meanwhile is never cached.
std::string load_or_build_video_navigation(const std::filesystem::path& source, bool allow_hardware,
                                           std::uint64_t ordinal, const FrameIndexProgress& progress,
                                           const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The packet form from packet-verified presentation timestamps, or the error
// form "unverified frame timing requires a detailed index".
std::string build_fast_video_navigation(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprint& identity);
std::string build_fast_video_navigation(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The four sample keys, as a fragment that begins with a comma.
std::string navigation_sample_diagnostics(double software_seconds, double hardware_seconds, bool metadata_match);

}  // namespace veltrane::media::index
