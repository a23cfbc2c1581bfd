#pragma once
// The presentation-timestamp index of one video stream ("video-frame-pts-index-v2"):
// built from one demux pass when packet order may stand for frame order,
// otherwise, where the caller allows it, projected from the decoded frame
// index. Cached per source version and stream in the index cache folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/index/decoded_frame_index.h"
#include "media/index/frame_pts_payload.h"
#include "media/index/frame_pts_range.h"
#include "media/index/source_fingerprint.h"

struct AVFormatContext;
struct AVStream;

namespace veltrane::media::index {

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

// The payload of one build, or the error object of a failed one.
struct FramePtsBuild {
  std::optional<FramePtsPayload> payload;
  std::string error;
  // The packets could not stand for the frame order (container, codec, field
  // order, or a picture read early on an irregular cadence, as variable-rate
  // recordings with B pictures have): only a decode places the frames.
  bool needs_decoded_order = false;
  std::string text() const;  // the payload text or the error object
};

// The cached payload (one that reads as a payload), else the packet pass and,
// with `decoded_fallback`, where the packets cannot stand for the frame order
// (needs_decoded_order), the decoded form; what is built is cached. With `input` (opened with its
// stream information, nothing read yet) and its `stream` the pass takes that
// input over instead of opening the source again.
FramePtsBuild load_or_build_frame_pts_payload(const std::filesystem::path& source, std::uint64_t ordinal,
                                              bool decoded_fallback, const SourceFingerprint& identity,
                                              ffmpeg::FormatInputHandle input = {}, const AVStream* stream = nullptr);

// The cached or new payload text, or an error object. A cached text is
// returned as stored. The second form fingerprints the source first (its
// exception reaches the caller).
std::string load_or_build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                bool decoded_fallback, const SourceFingerprint& identity);
std::string load_or_build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                                bool decoded_fallback,
                                                const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// The packet pass alone: the packet form of the payload or an error object. A
// source that cannot be fingerprinted gives the "input open failed" object.
std::string build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprint& identity);
std::string build_video_frame_pts_index(const std::filesystem::path& source, std::uint64_t ordinal,
                                        const SourceFingerprinter& fingerprint = default_source_fingerprinter());

// True when a software decode of the stream's first pictures (up to 32) gives
// exactly the first timestamps of `pts`: a timeline not read from decoded
// pictures stands only then.
bool frame_pts_agree_with_decode(const std::filesystem::path& source, std::uint64_t ordinal,
                                 std::span<const std::int64_t> pts, const SourceFingerprint& identity);

// Whether packet order may stand for frame order for this container, codec and field order.
bool packet_frame_mapping_supported(const AVFormatContext* input, const AVStream* stream);

// Timestamps of frames [0, end_frame) from the navigation projection of a
// decoded frame index (a sample index too, with `accept_sample`).
std::optional<IndexedFramePtsRange> decoded_frame_pts(const DecodedFrameIndex& index, std::uint64_t end_frame,
                                                      bool accept_sample);
std::optional<IndexedFramePtsRange> decoded_projection_frame_pts(const std::string& decoded_index,
                                                                 std::uint64_t end_frame, bool accept_sample);

}  // namespace veltrane::media::index
