#pragma once
// The optional AV1 indexing proof of the codec library build. An AV1 packet is
// taken as one frame only when the library's proof function, called after a
// complete-frames parser pass over that packet, answers 1. Debian's libavcodec
// has no such function, so AV1 sources take the decoded route there.

#include <cstdint>

struct AVCodecParserContext;
struct AVPacket;
struct AVStream;

namespace veltrane::media::index {

using Av1PacketProofFunction = int (*)(AVCodecParserContext* parser);

// Looked up once per process by name in the module holding av_parser_init; the
// result (also null) stays for the life of the process.
Av1PacketProofFunction av1_packet_proof_query();
bool av1_packet_proof_available();

// Test seam: replaces the looked-up function for this process (null: absent).
void override_av1_packet_proof_for_testing(Av1PacketProofFunction proof);

// One packet pass over an AV1 stream. Each packet must prove itself; the first
// packet that does not ends the proof for the pass.
class Av1PacketProofPass {
 public:
  explicit Av1PacketProofPass(const AVStream& stream);
  ~Av1PacketProofPass();
  Av1PacketProofPass(const Av1PacketProofPass&) = delete;
  Av1PacketProofPass& operator=(const Av1PacketProofPass&) = delete;

  bool prove(const AVPacket& packet);

 private:
  struct Parts;
  Parts* parts_;
  bool state_ = false;
};

}  // namespace veltrane::media::index
