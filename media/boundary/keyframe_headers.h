#pragma once
// In-band parameter sets on the key packets of H.264 and HEVC streams whose
// packets are written or compared next to packets of another configuration.

struct AVCodecParameters;
struct AVPacket;

namespace veltrane::media::boundary {

// Puts the stream's parameter sets in front of a key packet of H.264 or HEVC:
// the configuration record's sets in the packets' length framing, or Annex-B
// extradata as it stands. A packet that already starts with them, a non-key
// packet and every other codec are left alone. True when the packet is
// correctly framed afterwards; false only when the packet or the parameters
// are missing or the packet cannot grow (then it is unchanged).
bool repeat_keyframe_headers(AVPacket* packet, const AVCodecParameters* parameters);

}  // namespace veltrane::media::boundary
