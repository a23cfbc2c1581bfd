#pragma once
// First look at a damaged recording: FFmpeg's demuxer reads its stream
// table, and the file is refused (thrown as the repair's failure text) unless
// it is MPEG-TS whose video, a single stream, is H.264 or HEVC. The result
// numbers the streams that go into the repaired file, holds decoders for its
// pictures and sound, and the picture duration that the retiming steps by.

#include <cstdint>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/payload/aac_latm.h"
#include "media/staging/recovery_decoders.h"

namespace veltrane::media::staging::recovery {

// One input stream of the recording.
struct RecoveryStream {
  int output_index = -1;  // -1: not carried into the repaired file (data, attachments, unknown)
  Decoder decoder;        // video and audio streams only
  payload::LatmAac latm;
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

}  // namespace veltrane::media::staging::recovery
