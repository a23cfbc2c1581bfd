/*
 * Sets the tag on the decoder context just before each send, where libavcodec picks it up for the
 * frames of that packet.
 */
#include "media/foundation/ffmpeg/packet_tag.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace veltrane::media::ffmpeg {

int send_tagged_packet(AVCodecContext* decoder, const AVPacket* packet, std::int64_t tag) {
  if (decoder == nullptr) return AVERROR(EINVAL);
  decoder->reordered_opaque = tag;
  return avcodec_send_packet(decoder, packet);
}

std::int64_t frame_packet_tag(const AVFrame* frame) { return frame != nullptr ? frame->reordered_opaque : 0; }

}  // namespace veltrane::media::ffmpeg
