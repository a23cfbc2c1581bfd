#pragma once
// Whether decoding may begin at a packet: the rule the copy, the cut analysis
// and the boundary re-encode share.

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace veltrane::media::bitstream {

// The packet starts a decodable picture: key flag, and for H.264 an IDR unit
// (or, with `allow_recovery_start`, a recovery point of count 0), for HEVC an
// IRAP unit, for VP9 a key frame or an intra-only frame refreshing every
// reference slot.
bool packet_has_random_access_nal(const AVPacket* packet, const AVCodecParameters* parameters,
                                  bool allow_recovery_start);
// Codecs whose random access only the packet's own headers prove: neither the
// container's key flag nor a decoder's key-frame mark (libvpx marks every
// picture) is taken for it.
bool packet_proves_random_access(AVCodecID codec);

}  // namespace veltrane::media::bitstream
