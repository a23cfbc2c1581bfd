#pragma once
// Opening a source for a stream copy: missing presentation timestamps are
// generated, and a raw SMPTE 337M carrier is read by FFmpeg's "s337m" demuxer.

#include <string>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

namespace veltrane::media::copy {

// Opens `path` (UTF-8) through the local-file helper with FFmpeg's
// generate-missing-pts flag. A carrier (".s337m", ".dolbye") gets the "s337m"
// demuxer and one Dolby E stream (time base 1/48000) made here, since the
// demuxer only creates its stream while reading; other sources get their stream
// information read. On failure `input` is empty and `error_code` (when given)
// holds the FFmpeg error; it is 0 on success.
bool open_input_with_generated_pts(const std::string& path, ffmpeg::FormatInputHandle& input,
                                   int* error_code = nullptr);

}  // namespace veltrane::media::copy
