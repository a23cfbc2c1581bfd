#pragma once
// Opening a broken recording before it is rebuilt: the demuxer reads its
// streams, and only H.264 or HEVC video in an MPEG transport stream can be
// rebuilt, so anything else throws the message the user is shown. Every
// stream that is carried gets its index in the rebuilt file and, for pictures
// and sound, a decoder; the video frame rate gives the rebuild its time step.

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
  int output_index = -1;  // -1: not carried into the repaired file (data, attachments, unknown)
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

// Opens `path` and reads its stream table; the open input is handed on to the
// damage scan, so teletext keeps the timestamps FFmpeg's demuxer gave it.
Recording inspect_recording(const std::filesystem::path& path);

// One picture's duration at `frame_rate` in microseconds, rounded; throws "Video
// timing is outside the supported recovery range" outside 1 ms ... 1 s.
std::int64_t frame_duration_us(AVRational frame_rate);

}  // namespace veltrane::media::recovery
