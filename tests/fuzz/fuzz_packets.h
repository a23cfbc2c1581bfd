#pragma once
// FFmpeg packets and codec parameters of the fuzz targets, made from input bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

namespace veltrane::fuzz {

struct ParametersFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using Parameters = std::unique_ptr<AVCodecParameters, ParametersFree>;
using Packet = media::ffmpeg::PacketHandle;

// A packet holding a copy of `bytes` (no data when empty); aborts when out of memory.
inline Packet make_packet(std::span<const std::uint8_t> bytes) {
  Packet packet(av_packet_alloc());
  if (!packet) std::abort();
  if (!bytes.empty()) {
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) std::abort();
    std::memcpy(packet->data, bytes.data(), bytes.size());
  }
  return packet;
}

// Video parameters of `codec` holding a copy of `extradata` (none when empty);
// aborts when out of memory.
inline Parameters make_video_parameters(AVCodecID codec, std::span<const std::uint8_t> extradata) {
  Parameters parameters(avcodec_parameters_alloc());
  if (!parameters) std::abort();
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = codec;
  if (!extradata.empty()) {
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr) std::abort();
    std::memcpy(parameters->extradata, extradata.data(), extradata.size());
    parameters->extradata_size = static_cast<int>(extradata.size());
  }
  return parameters;
}

inline std::vector<std::uint8_t> bytes_of(const AVPacket& packet) {
  if (packet.data == nullptr) return {};
  return {packet.data, packet.data + packet.size};
}

}  // namespace veltrane::fuzz
