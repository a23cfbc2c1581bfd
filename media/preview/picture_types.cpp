/*
 * Remembers the timestamps of packets holding an IDR picture, so that the decoded frame, matched
 * by timestamp, can be told from other intra pictures. The codec parameters settle how units are
 * framed, each packet is scanned under that framing, and the letter lookup reads the resulting
 * set. A packet must be recorded before its frame's letter is asked for, or an IDR picture reads
 * as a plain 'I'.
 */
#include "media/preview/picture_types.h"

#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace veltrane::media::preview {

namespace {

// H.264 keeps the unit type in the low five bits, so header 0x65 gives 5. HEVC keeps it in bits 1
// to 6, so 0x26 gives 19 and 0x28 gives 20.
bool is_idr_unit(std::int32_t codec_id, std::uint8_t header) {
  if (codec_id == AV_CODEC_ID_H264) return (header & 31u) == 5;
  const unsigned type = (header >> 1) & 63u;
  return type == 19 || type == 20;
}

// Length-prefixed units scanned in place; a prefix of 0 or a length past the
// packet ends the scan, and what was found before it counts.
bool length_prefixed_idr(std::int32_t codec_id, std::size_t length_size, std::span<const std::uint8_t> bytes) {
  if (length_size >= bytes.size()) return false;
  std::size_t offset = 0;
  do {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) length = (length << 8) | bytes[offset + i];
    if (length == 0) return false;
    offset += length_size;
    // The loop condition keeps offset below the size here, so the subtraction cannot wrap; a
    // nonzero length that passes also makes bytes[offset] readable.
    if (length > bytes.size() - offset) return false;
    if (is_idr_unit(codec_id, bytes[offset])) return true;
    offset += static_cast<std::size_t>(length);
  } while (offset + length_size < bytes.size());
  return false;
}

}  // namespace

void PreviewPictureTypes::reset(const AVCodecParameters* parameters) {
  idr_timestamps.clear();
  codec_id = parameters != nullptr ? parameters->codec_id : AV_CODEC_ID_NONE;
  length_size = 0;
  // Returning here leaves length_size at 0, which sends packets to the Annex-B scan.
  if (parameters == nullptr || parameters->extradata == nullptr || parameters->extradata_size <= 4 ||
      parameters->extradata[0] != 1) {
    return;
  }
  if (codec_id == AV_CODEC_ID_H264) {
    // The low two bits hold the prefix size minus one: 0xFF gives 3 + 1 = 4 bytes.
    length_size = (parameters->extradata[4] & 3) + 1;
  } else if (codec_id == AV_CODEC_ID_HEVC && parameters->extradata_size >= 22) {
    length_size = (parameters->extradata[21] & 3) + 1;
  }
}

void PreviewPictureTypes::packet(const AVPacket* packet) {
  if (packet == nullptr || packet->pts == AV_NOPTS_VALUE || packet->size <= 0 || packet->data == nullptr) return;
  if (codec_id != AV_CODEC_ID_H264 && codec_id != AV_CODEC_ID_HEVC) return;
  const std::span<const std::uint8_t> bytes(packet->data, static_cast<std::size_t>(packet->size));
  bool idr = false;
  if (length_size <= 0) {
    index::inventory_annex_b_into(inventory, codec_id == AV_CODEC_ID_HEVC ? index::Codec::hevc : index::Codec::h264,
                                  bytes);
    for (const index::NalUnit& unit : inventory.nal_units) {
      if (unit.size > 0 && is_idr_unit(codec_id, bytes[unit.offset])) {
        idr = true;
        break;
      }
    }
  } else {
    idr = length_prefixed_idr(codec_id, static_cast<std::size_t>(length_size), bytes);
  }
  if (!idr) return;
  // The set is ordered, so begin() is the smallest pts; when full, a newcomer below all the others
  // is itself dropped.
  idr_timestamps.insert(packet->pts);
  while (idr_timestamps.size() > max_idr_timestamps) idr_timestamps.erase(idr_timestamps.begin());
}

char PreviewPictureTypes::letter(int picture_type, std::optional<std::int64_t> timestamp) const {
  if (picture_type != AV_PICTURE_TYPE_I) return av_get_picture_type_char(static_cast<AVPictureType>(picture_type));
  return timestamp && idr_timestamps.contains(*timestamp) ? 'D' : 'I';
}

char PreviewPictureTypes::letter(const AVFrame* frame) const {
  std::optional<std::int64_t> timestamp;
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
    timestamp = frame->best_effort_timestamp;
  } else if (frame->pts != AV_NOPTS_VALUE) {
    timestamp = frame->pts;
  }
  return letter(frame->pict_type, timestamp);
}

}  // namespace veltrane::media::preview
