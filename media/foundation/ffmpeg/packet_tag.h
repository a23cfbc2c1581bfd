#pragma once
// A tag carried from a packet to the frames decoded from it, through the
// decoder's reordering and frame threads. FFmpeg 5.1 carries it in
// reordered_opaque (newer releases: AV_CODEC_FLAG_COPY_OPAQUE and the packet's
// opaque).

#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace veltrane::media::ffmpeg {

// avcodec_send_packet with the packet tagged; a null packet drains as usual.
// Returns the FFmpeg status of the send.
int send_tagged_packet(AVCodecContext* decoder, const AVPacket* packet, std::int64_t tag);

// The tag of the packet the frame was decoded from (0 for a null frame).
std::int64_t frame_packet_tag(const AVFrame* frame);

}  // namespace veltrane::media::ffmpeg
