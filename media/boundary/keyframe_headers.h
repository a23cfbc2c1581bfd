#pragma once
// In-band parameter sets on the key packets of H.264 and HEVC streams whose
// packets are written or compared next to packets of another configuration.

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The H.264 parameter sets a decoder that plays a length-framed stream from
// its start holds at each packet: its configuration record's, then the last
// ones its packets carried in band. A key packet that carries none of its
// own, where the sets held are not the record's, gets them in front: a player
// that starts there (a seek) then decodes it as one that played up to it.
// Streams of other codecs or without a configuration record pass unchanged.
class HeldParameterSets {
 public:
  explicit HeldParameterSets(const AVCodecParameters& record);
  // Follows `packet`, in decode order, and completes it where it must; false
  // only when it could not grow (it is then unchanged).
  bool carry(AVPacket* packet);

 private:
  bool active_ = false;
  std::size_t length_size_ = 4;
  std::vector<std::uint8_t> record_;    // the record's sets, length-framed
  std::vector<std::uint8_t> sequence_;  // the sequence parameter sets held
  std::vector<std::uint8_t> picture_;   // the picture parameter sets held
};

}  // namespace veltrane::media::boundary
