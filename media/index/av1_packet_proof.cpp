/*
 * Decides whether the packets of an AV1 stream may be taken as one frame apiece, by running them
 * through the library's parser and asking an optional exported function about the result. Building
 * the pass sets up parser, codec context and unit framing, and only a complete setup lets proving
 * begin. Packets must come in stream order, since parser and framing are carried through the whole
 * pass, and the first refusal is final.
 */
#include "media/index/av1_packet_proof.h"

#include <atomic>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/foundation/bitstream/av1_temporal_unit.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "platform/module_symbols.h"

namespace veltrane::media::index {
namespace {

constexpr const char* proof_export = "av_veltrane_av1_indexing_proof_v1";

// Kept apart from the pointer so that an override of null (no proof present) differs from no
// override at all.
std::atomic<bool> proof_overridden{false};
std::atomic<Av1PacketProofFunction> proof_override{nullptr};

Av1PacketProofFunction looked_up_proof() {
  static std::once_flag once;
  static Av1PacketProofFunction proof = nullptr;
  std::call_once(once, [] {
    proof = reinterpret_cast<Av1PacketProofFunction>(
        platform::find_symbol_in_module_of(reinterpret_cast<const void*>(&av_parser_init), proof_export));
  });
  return proof;
}

// An av1C configuration record: marker and version byte 0x81, and a fourth byte
// that leaves only the reserved-zero bits and the presentation delay.
bool is_av1_configuration_record(const std::uint8_t* data, int size) {
  return data != nullptr && size > 3 && data[0] == 0x81 && data[3] <= 0x1F;
}

}  // namespace

Av1PacketProofFunction av1_packet_proof_query() {
  if (proof_overridden.load()) return proof_override.load();
  return looked_up_proof();
}

bool av1_packet_proof_available() { return av1_packet_proof_query() != nullptr; }

void override_av1_packet_proof_for_testing(Av1PacketProofFunction proof) {
  // The function goes in before the flag, so a thread that sees the flag set does not read the
  // pointer from before the override.
  proof_override.store(proof);
  proof_overridden.store(true);
}

struct Av1PacketProofPass::Parts {
  Av1PacketProofFunction proof = nullptr;
  ffmpeg::CodecContextHandle context;
  AVCodecParserContext* parser = nullptr;
  bitstream::Av1TemporalUnitFraming framing;  // fresh for each pass

  ~Parts() {
    if (parser != nullptr) av_parser_close(parser);
  }
};

Av1PacketProofPass::Av1PacketProofPass(const AVStream& stream) : parts_(new Parts) {
  parts_->proof = av1_packet_proof_query();
  parts_->context.reset(avcodec_alloc_context3(nullptr));
  parts_->parser = av_parser_init(AV_CODEC_ID_AV1);
  if (parts_->proof == nullptr || !parts_->context || parts_->parser == nullptr) return;
  const AVCodecParameters* parameters = stream.codecpar;
  const bool extradata_consistent =
      parameters->extradata_size >= 0 && (parameters->extradata_size == 0 || parameters->extradata != nullptr);
  if (!extradata_consistent || avcodec_parameters_to_context(parts_->context.get(), parameters) < 0) return;
  // state_ starts false, so a stream without such a record, or whose units fail inspection, proves
  // no packet. The units follow a four-byte head: a 20-byte record leaves 16 bytes to inspect.
  if (is_av1_configuration_record(parameters->extradata, parameters->extradata_size)) {
    state_ = parts_->framing.inspect(
        std::span<const std::uint8_t>(parameters->extradata + 4, static_cast<std::size_t>(parameters->extradata_size - 4)),
        false);
  }
  parts_->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
}

Av1PacketProofPass::~Av1PacketProofPass() { delete parts_; }

bool Av1PacketProofPass::prove(const AVPacket& packet) {
  if (!state_) return false;
  // Cleared before the checks, so that any early return below also ends the pass for later
  // packets.
  state_ = false;
  if (packet.data == nullptr || packet.size <= 0) return false;
  if (av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr) return false;
  if (!parts_->framing.inspect(std::span<const std::uint8_t>(packet.data, static_cast<std::size_t>(packet.size)), true)) {
    return false;
  }
  std::uint8_t* output = nullptr;
  int output_size = 0;
  const int consumed = av_parser_parse2(parts_->parser, parts_->context.get(), &output, &output_size, packet.data,
                                        packet.size, packet.pts, packet.dts, packet.pos);
  // The parser has to take the packet whole and hand back the very same buffer; otherwise the
  // answer would concern other bytes than this packet's.
  if (consumed != packet.size || output != packet.data || output_size != packet.size) return false;
  state_ = parts_->proof(parts_->parser) == 1;
  return state_;
}

}  // namespace veltrane::media::index
