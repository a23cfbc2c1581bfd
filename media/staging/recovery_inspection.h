#pragma once
// The first look at a damaged recording: one MPEG transport stream with one
// H.264 or HEVC video stream, its streams numbered for the output and given
// their decoders, and the video's frame duration. Refusals throw with the
// text the repair reports.

#include <cstdint>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/payload/aac_latm.h"
#include "media/staging/recovery_decoders.h"

namespace veltrane::media::recovery {

// One input stream of the recording.
struct RecoveryStream {
  int output_index = -1;  // -1: omitted (data, attachments, unknown)
  Decoder decoder;        // video and audio streams only
  LatmAac latm;
  int teletext_data_identifier = -1;
};

struct Recording {
  ffmpeg::FormatInputHandle input;  // the scan reads on from here
  std::vector<RecoveryStream> streams;
  int video_stream = -1;
  AVRational frame_rate{0, 1};
  std::int64_t frame_duration_us = 0;  // one picture's duration
};

// Opens and inspects `path` (teletext times as the demuxer fixes them).
Recording inspect_recording(const std::filesystem::path& path);

// One picture's duration at `frame_rate` in microseconds, rounded; throws "Video
// timing is outside the supported recovery range" outside 1 ms ... 1 s.
std::int64_t frame_duration_us(AVRational frame_rate);

}  // namespace veltrane::media::recovery
