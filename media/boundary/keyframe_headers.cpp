#include "media/boundary/keyframe_headers.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/boundary/stream_helpers.h"

namespace veltrane::media::boundary {

namespace {

bool starts_with_start_code(const AVCodecParameters& parameters) {
  const std::uint8_t* data = parameters.extradata;
  if (data == nullptr || parameters.extradata_size < 4 || data[0] != 0 || data[1] != 0) return false;
  return data[2] == 1 || (data[2] == 0 && data[3] == 1);
}

}  // namespace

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
  if (old_size >= prefix.size() && std::memcmp(packet->data, prefix.data(), prefix.size()) == 0) return true;
  return prepend_packet_bytes(packet, prefix);
}

}  // namespace veltrane::media::boundary
