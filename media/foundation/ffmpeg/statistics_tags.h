#pragma once
// Statistics a Matroska writer stores per track (BPS, DURATION,
// NUMBER_OF_FRAMES, NUMBER_OF_BYTES and the _STATISTICS_* tags naming them, as
// FFmpeg reads them, with or without a "-LANGUAGE" suffix) count the bytes and
// pictures of the file they were written into. A file written from it holds
// other pictures and bytes: its metadata is copied without them (the Matroska
// muxer writes its own DURATION).

#include <string_view>

struct AVDictionary;

namespace veltrane::media::ffmpeg {

// Whether `key` is such a tag (any letter case).
bool is_statistics_tag(std::string_view key);

// av_dict_copy of `from` into `*to`, leaving such tags out: 0 or a negative
// FFmpeg error.
int copy_metadata_without_statistics(AVDictionary** to, const AVDictionary* from);

}  // namespace veltrane::media::ffmpeg
