/*
 * Decides whether decoding may start at a packet by looking behind the container's key flag into
 * the payload. The flag is required for every codec and is enough for those that
 * packet_proves_random_access does not name. H.264 and HEVC packets are split into units whose
 * types are searched; VP9 packets go to a frame header check.
 */
#include "media/foundation/bitstream/random_access_packet.h"

#include <cstdint>
#include <optional>
#include <span>

#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/nal_units.h"
#include "media/foundation/bitstream/vp9_frame_header.h"

namespace veltrane::media::bitstream {
namespace {

// Length-field size of the stream's configuration record; Annex-B streams
// have none and are split by start codes instead.
std::uint64_t nal_length_size(const AVCodecParameters* parameters) {
  const std::uint8_t* extra = parameters->extradata;
  const int size = parameters->extradata_size;
  if (extra == nullptr || size < 6 || extra[0] != 1) return 4;
  // The low two bits hold the size minus one: 0xFF gives 3 + 1 = 4. HEVC records keep the same
  // field at byte 21.
  if (parameters->codec_id == AV_CODEC_ID_H264) return static_cast<std::uint64_t>(extra[4] & 3) + 1;
  return size > 21 ? static_cast<std::uint64_t>(extra[21] & 3) + 1 : 4;
}

}  // namespace

bool packet_proves_random_access(AVCodecID codec) {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_VP9;
}

bool packet_has_random_access_nal(const AVPacket* packet, const AVCodecParameters* parameters,
                                  bool allow_recovery_start) {
  if (packet == nullptr || parameters == nullptr || !(packet->flags & AV_PKT_FLAG_KEY)) return false;
  const AVCodecID codec = parameters->codec_id;
  if (!packet_proves_random_access(codec)) return true;
  if (packet->data == nullptr || packet->size <= 0) return false;
  const std::span<const std::uint8_t> bytes(packet->data, static_cast<std::size_t>(packet->size));
  if (codec == AV_CODEC_ID_VP9) return vp9_packet_starts_decoding(bytes);
  std::optional<NalUnitBytesList> units = length_prefixed_units(bytes, nal_length_size(parameters));
  // Start codes are tried only when the length fields do not cover the packet exactly.
  if (!units) units = annexb_units(bytes);
  if (!units || units->empty()) return false;
  for (const NalUnitBytes& unit : *units) {
    if (unit.empty() || (unit[0] & 0x80) != 0) continue;
    if (codec == AV_CODEC_ID_H264 && (unit[0] & 0x1F) == 5) return true;
    if (codec == AV_CODEC_ID_HEVC && unit.size() >= 2) {
      const int type = (unit[0] >> 1) & 0x3F;
      // Types 16 to 21 are the BLA, IDR and CRA pictures; a first byte of 0x26 gives 19, an IDR.
      if (type >= 16 && type <= 21) return true;
    }
  }
  // Reached only when no unit above settled it.
  return codec == AV_CODEC_ID_H264 && allow_recovery_start && h264_zero_recovery_point(*units);
}

}  // namespace veltrane::media::bitstream
