#pragma once
// The clips the preview tests decode, made once per program, and what FFmpeg's
// own tools say about them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/preview_frame.h"

namespace veltrane::test {

struct PreviewClip {
  std::string name;
  std::filesystem::path path;
  bool timed = true;  // false for the raw stream, whose pictures carry no timestamps
};

// H.264 with B-frames in Matroska and MP4, HEVC open GOP in Matroska, H.264,
// HEVC and MPEG-2 in MPEG-TS, raw Annex-B HEVC: 60 pictures of 64 x 64 at 25
// per second, a key picture every 12, two B pictures between references.
const std::vector<PreviewClip>& preview_clips();
inline constexpr int preview_clip_frames = 60;

// A folder of this program's own, removed at its end; also the index cache's home.
const std::filesystem::path& preview_scratch();

// Presentation timestamps of the clip's decoded pictures in display order (ffprobe).
const std::vector<std::int64_t>& clip_frame_pts(const PreviewClip& clip);
// framemd5 digests of the clip's decoded pictures (ffmpeg).
const std::vector<std::string>& clip_frame_md5(const PreviewClip& clip);

// MD5 of the record's packed pixels, as framemd5 writes it.
std::string md5_of(const std::vector<std::uint8_t>& bytes);

}  // namespace veltrane::test
