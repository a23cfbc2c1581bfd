#pragma once
// Appends a chapter to a muxer context. FFmpeg 5.1 has no public constructor
// for an output chapter, so every writer that adds one by hand goes through
// here; the context frees its chapters.

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

struct AVDictionary;
struct AVFormatContext;

namespace veltrane::media::ffmpeg {

// A new last chapter with a copy of `metadata` (null for none). 0, or a
// negative FFmpeg error with the context's chapters unchanged.
int append_output_chapter(AVFormatContext* output, std::int64_t id, AVRational time_base, std::int64_t start,
                          std::int64_t end, const AVDictionary* metadata);

}  // namespace veltrane::media::ffmpeg
