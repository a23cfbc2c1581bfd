#pragma once
// One video-only segment read packet by packet: the container, its video
// stream, and reads that skip every other stream. Internal to media/boundary
// (the join and its audit).

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVPacket;
struct AVStream;

namespace veltrane::media::boundary {

struct VideoSegment {
  ffmpeg::FormatInputHandle format;
  int video = -1;  // -1: no video stream
  AVStream* stream = nullptr;
};

// Takes an opened container: reads its stream information and finds its video
// stream (every other stream is discarded before the demuxer). A negative
// FFmpeg error when the stream information cannot be read; no video is not an error.
int take_video_segment(VideoSegment& segment);

// The same without the stream information, for a reader of the payloads and
// presentation times alone, which are the container's: the probe of the
// stream information decodes pictures, and the demuxer's decode times of a
// stream without its own follow what it found.
void take_video_segment_unprobed(VideoSegment& segment);

// The next packet of the segment's video stream: 0, AVERROR_EOF at the end, or
// the read's error (EAGAIN is read again).
int read_video_packet(VideoSegment& segment, AVPacket* packet);

}  // namespace veltrane::media::boundary
