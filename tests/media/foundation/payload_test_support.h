#pragma once
// Small owning FFmpeg objects and bit writers for the payload tests.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::test {

using Bytes = std::vector<std::uint8_t>;

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ParametersFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
struct ContextFree {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Parameters = std::unique_ptr<AVCodecParameters, ParametersFree>;

inline Packet make_packet(const Bytes& bytes) {
  Packet packet(av_packet_alloc());
  if (!bytes.empty()) {
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) return nullptr;
    std::memcpy(packet->data, bytes.data(), bytes.size());
  }
  return packet;
}

inline Bytes packet_bytes(const AVPacket* packet) {
  if (packet->data == nullptr) return {};
  return Bytes(packet->data, packet->data + packet->size);
}

inline Parameters make_parameters(AVMediaType type, AVCodecID codec) {
  Parameters parameters(avcodec_parameters_alloc());
  parameters->codec_type = type;
  parameters->codec_id = codec;
  return parameters;
}

inline void set_extradata(AVCodecParameters* parameters, const Bytes& bytes) {
  av_freep(&parameters->extradata);
  parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!bytes.empty()) std::memcpy(parameters->extradata, bytes.data(), bytes.size());
  parameters->extradata_size = static_cast<int>(bytes.size());
}

// An audio stream of a free-standing format context, for the functions that
// read stream metadata, disposition or the attached picture.
struct StreamHolder {
  std::unique_ptr<AVFormatContext, ContextFree> context{avformat_alloc_context()};
  AVStream* stream = avformat_new_stream(context.get(), nullptr);
};

// The first stream of a local file after stream probing, with all its packets.
struct DemuxedStream {
  Parameters parameters;
  std::vector<Packet> packets;
};
DemuxedStream read_first_stream(const std::filesystem::path& path);

// Samples of one packet decoded by FFmpeg's own decoder for `parameters`,
// interleaved, written big-endian with `bytes_per_sample` (2 or 3) bytes each.
Bytes decode_big_endian(const AVCodecParameters* parameters, const AVPacket* packet, int bytes_per_sample);

// MSB-first bit writer.
struct BitWriter {
  Bytes bytes;
  std::size_t bits = 0;
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

// The fields of one hand-built LOAS/LATM frame; the defaults give AAC-LC at
// 48 kHz, stereo, audioMuxVersion 0, with a StreamMuxConfig.
struct LatmFields {
  bool same_mux = false;
  int mux_version = 0;
  int version_a = 0;
  int same_time = 1;
  int sub_frames = 0;
  int object_type = 2;
  int index = 3;
  int channels = 2;
  int extension_index = -1;  // SBR signalling (object type 5) when set
  int core_object_type = 2;
  int ga_flags = 0;          // frameLengthFlag, dependsOnCoreCoder, extensionFlag
  int asc_extra_bits = 0;    // version 1: bits counted in ascLen after the GASpecificConfig
  int asc_length_delta = 0;  // version 1: added to the announced ascLen
  int frame_length_type = 0;
  int other_data = 0;
  int crc = 0;
  int length_delta = 0;  // added to the announced payload length
};

// One LOAS frame around `payload` followed by `padding_bits` (value `padding`).
Bytes latm_frame(const LatmFields& f, const Bytes& payload, unsigned padding_bits = 0, std::uint32_t padding = 0);

}  // namespace veltrane::media::test
