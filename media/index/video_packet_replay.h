#pragma once
// The packets of one video stream from one demuxed input, readable again from
// the first packet: the timed decoder samples and the full decode of a
// navigation share one open of the source (on a network drive each open is a
// round trip) and read exactly the packets a fresh open would give.

#include <cstddef>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::index {

class VideoPacketReplay {
 public:
  // `input` is opened with its stream information and nothing read yet;
  // `stream_index` is the video stream to read.
  VideoPacketReplay(ffmpeg::FormatInputHandle input, int stream_index);

  // Starts a reading at the first packet. With `keep`, packets this reading
  // takes from the input are kept for the next reading; without it the kept
  // packets are handed over as they are read, so a whole-stream reading holds
  // no copy. False when an earlier reading left no complete copy to start from.
  bool restart(bool keep);

  // Goes on with a reading that took the first `position` packets and was
  // left while other readings restarted: the packets from `position` on are
  // handed over as read, those before it dropped. False when they are no
  // longer all kept.
  bool resume(std::size_t position);

  // Reads and keeps up to `packets` packets before any reading needs them, so
  // that the readings that follow all read from memory.
  void read_ahead(std::size_t packets);

  // The next packet of the stream, as ffmpeg::read_packet answers: 0, or the
  // end of the input (AVERROR_EOF or the read error), which every later
  // reading meets at the same place.
  int read(AVPacket* packet);

  const ffmpeg::FormatInputHandle& input() const { return input_; }

 private:
  int read_from_input(AVPacket* packet);

  ffmpeg::FormatInputHandle input_;
  int stream_index_;
  std::vector<ffmpeg::PacketHandle> kept_;
  std::size_t next_ = 0;
  bool keep_ = true;
  bool complete_ = true;  // kept_ holds every packet read from the input so far
  int end_ = 0;           // how the input ended; 0 while it has not
};

}  // namespace veltrane::media::index
