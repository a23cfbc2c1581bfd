/*
 * Prepares an opened container for reading its video stream alone and then hands out that stream's
 * packets. One of the take functions must run before read_video_packet, which compares against the
 * index they store.
 */
#include "media/boundary/video_segment.h"

#include "media/boundary/stream_helpers.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::boundary {

int take_video_segment(VideoSegment& segment) {
  if (const int status = avformat_find_stream_info(segment.format.get(), nullptr); status < 0) return status;
  take_video_segment_unprobed(segment);
  return 0;
}

void take_video_segment_unprobed(VideoSegment& segment) {
  segment.video = ffmpeg::primary_video_stream(segment.format.get());
  if (segment.video < 0) return;
  segment.stream = segment.format->streams[segment.video];
  for (unsigned i = 0; i < segment.format->nb_streams; ++i)
    if (static_cast<int>(i) != segment.video) segment.format->streams[i]->discard = AVDISCARD_ALL;
}

int read_video_packet(VideoSegment& segment, AVPacket* packet) {
  for (;;) {
    const int status = ffmpeg::read_packet(segment.format.get(), packet);
    if (status < 0) return status;
    if (packet->stream_index == segment.video) return 0;
    // Releases the skipped packet's buffer before the next read reuses the packet. A packet
    // returned with 0 keeps its reference, which the caller must release.
    av_packet_unref(packet);
  }
}

}  // namespace veltrane::media::boundary
