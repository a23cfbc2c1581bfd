/*
 * Puts parameter sets in front of H.264 and HEVC key packets so that decoding can start there. One
 * function adds the sets of a given configuration to a single packet and keeps no state. The class
 * follows an H.264 stream, remembers the latest sets seen and adds them where a key packet lacks
 * its own. Because of that memory it has to be shown the non-key packets too.
 */
#include "media/boundary/keyframe_headers.h"

#include <cstring>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/boundary/stream_helpers.h"
#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::boundary {

namespace {

bool starts_with_start_code(const AVCodecParameters& parameters) {
  const std::uint8_t* data = parameters.extradata;
  // Four bytes are required because data[3] may be read: the start code is 00 00 01 or 00 00 00
  // 01.
  if (data == nullptr || parameters.extradata_size < 4 || data[0] != 0 || data[1] != 0) return false;
  return data[2] == 1 || (data[2] == 0 && data[3] == 1);
}

// Splits length-framed units into the sequence and picture parameter sets
// among them (each unit with its length); false when the framing does not read.
bool split_parameter_sets(const std::uint8_t* data, std::size_t size, std::size_t length_size,
                          std::vector<std::uint8_t>& sequence, std::vector<std::uint8_t>& picture) {
  return bitstream::nal_scan::walk_length_prefixed(
      std::span<const std::uint8_t>(data, size), length_size, [&](std::span<const std::uint8_t> unit) {
        // The low five bits are the H.264 unit type: 0x67 gives 7, a sequence parameter set, and
        // 0x68 gives 8, a picture parameter set.
        const std::uint8_t type = unit.front() & 0x1fU;
        std::vector<std::uint8_t>* kept = type == 7 ? &sequence : type == 8 ? &picture : nullptr;
        // The unit with its length field, as it stands in the buffer.
        if (kept != nullptr) kept->insert(kept->end(), unit.data() - length_size, unit.data() + unit.size());
        return true;
      });
}

}  // namespace

HeldParameterSets::HeldParameterSets(const AVCodecParameters& record) {
  if (record.codec_id != AV_CODEC_ID_H264 || record.extradata == nullptr || record.extradata_size < 7 ||
      record.extradata[0] != 1) {
    return;
  }
  // The low two bits hold the length field's size minus one, so 0xFF gives 4 bytes.
  length_size_ = (record.extradata[4] & 3U) + 1;
  record_ = codec_parameter_set_prefix(&record);
  active_ = !record_.empty() && split_parameter_sets(record_.data(), record_.size(), length_size_, sequence_, picture_);
}

bool HeldParameterSets::carry(AVPacket* packet) {
  if (!active_ || packet == nullptr || packet->data == nullptr || packet->size <= 0) return true;
  std::vector<std::uint8_t> sequence;
  std::vector<std::uint8_t> picture;
  // A packet whose framing does not read is passed on as it is.
  if (!split_parameter_sets(packet->data, static_cast<std::size_t>(packet->size), length_size_, sequence, picture)) {
    return true;
  }
  // Decided before the moves below, after which the local vectors can no longer be relied on. A
  // packet with only a picture set replaces picture_ and leaves sequence_ as it was.
  const bool own_sets = !sequence.empty() || !picture.empty();
  if (!sequence.empty()) sequence_ = std::move(sequence);
  if (!picture.empty()) picture_ = std::move(picture);
  if ((packet->flags & AV_PKT_FLAG_KEY) == 0 || own_sets) return true;
  std::vector<std::uint8_t> held = sequence_;
  held.insert(held.end(), picture_.begin(), picture_.end());
  if (held == record_) return true;
  return prepend_packet_bytes(packet, held);
}

bool repeat_keyframe_headers(AVPacket* packet, const AVCodecParameters* parameters) {
  if (packet == nullptr || parameters == nullptr) return false;
  if ((packet->flags & AV_PKT_FLAG_KEY) == 0) return true;
  if (parameters->codec_id != AV_CODEC_ID_H264 && parameters->codec_id != AV_CODEC_ID_HEVC) return true;

  std::vector<std::uint8_t> prefix = codec_parameter_set_prefix(parameters);
  // Annex-B extradata already is the in-band form, start codes included.
  if (prefix.empty() && starts_with_start_code(*parameters)) {
    prefix.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
  }
  if (prefix.empty()) return true;

  const std::size_t old_size = packet->size > 0 ? static_cast<std::size_t>(packet->size) : 0;
  // Makes a second call on the same packet add nothing; the size test keeps the comparison inside
  // the packet.
  if (old_size >= prefix.size() && std::memcmp(packet->data, prefix.data(), prefix.size()) == 0) return true;
  return prepend_packet_bytes(packet, prefix);
}

}  // namespace veltrane::media::boundary
