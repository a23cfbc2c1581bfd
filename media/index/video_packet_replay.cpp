/*
 * Feeds successive readings of one stream from a memory copy first, and from the demuxer once that
 * copy runs out. next_ is the current reading's place in kept_, and end_ remembers how the input
 * ended so that it is not read past that point. complete_ drops to false as soon as a packet
 * leaves kept_ or goes out uncopied, and from then on restart and resume refuse.
 */
#include "media/index/video_packet_replay.h"

#include <utility>

extern "C" {
#include <libavcodec/packet.h>
}

#include "media/foundation/ffmpeg/ffmpeg_input.h"

namespace veltrane::media::index {

VideoPacketReplay::VideoPacketReplay(ffmpeg::FormatInputHandle input, int stream_index)
    : input_(std::move(input)), stream_index_(stream_index) {}

bool VideoPacketReplay::restart(bool keep) {
  if (!complete_) return false;
  next_ = 0;
  keep_ = keep;
  return true;
}

bool VideoPacketReplay::resume(std::size_t position) {
  // A position equal to the kept count is accepted: nothing is left to hand over, and the next
  // read goes to the input.
  if (!complete_ || position > kept_.size()) return false;
  for (std::size_t i = 0; i < position; ++i) kept_[i].reset();
  next_ = position;
  keep_ = false;
  complete_ = false;
  return true;
}

void VideoPacketReplay::read_ahead(std::size_t packets) {
  while (complete_ && end_ == 0 && kept_.size() < packets) {
    ffmpeg::PacketHandle packet(av_packet_alloc());
    if (!packet) return;
    const int status = read_from_input(packet.get());
    if (status < 0) {
      end_ = status;
      return;
    }
    kept_.push_back(std::move(packet));
  }
}

int VideoPacketReplay::read(AVPacket* packet) {
  if (next_ < kept_.size()) {
    ffmpeg::PacketHandle& kept = kept_[next_++];
    if (keep_) return av_packet_ref(packet, kept.get());
    av_packet_move_ref(packet, kept.get());
    kept.reset();
    complete_ = false;
    return 0;
  }
  if (end_ != 0) return end_;
  const int status = read_from_input(packet);
  if (status < 0) {
    end_ = status;
    return status;
  }
  ffmpeg::PacketHandle copy(keep_ ? av_packet_alloc() : nullptr);
  // Without keep_ the copy is null, so this branch also serves hand-over readings. The caller has
  // its packet either way.
  if (!copy || av_packet_ref(copy.get(), packet) < 0) {
    complete_ = false;  // a later reading opens the source afresh
    return 0;
  }
  kept_.push_back(std::move(copy));
  ++next_;
  return 0;
}

int VideoPacketReplay::read_from_input(AVPacket* packet) {
  for (;;) {
    const int status = ffmpeg::read_packet(input_.get(), packet);
    if (status < 0 || packet->stream_index == stream_index_) return status;
    av_packet_unref(packet);
  }
}

}  // namespace veltrane::media::index
