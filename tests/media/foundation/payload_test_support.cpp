#include "tests/media/foundation/payload_test_support.h"

#include <algorithm>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace veltrane::media::test {

DemuxedStream read_first_stream(const std::filesystem::path& path) {
  DemuxedStream result;
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0 ||
      input->nb_streams < 1) {
    return result;
  }
  result.parameters.reset(avcodec_parameters_alloc());
  avcodec_parameters_copy(result.parameters.get(), input->streams[0]->codecpar);
  for (;;) {
    Packet packet(av_packet_alloc());
    if (av_read_frame(input.get(), packet.get()) < 0) break;
    if (packet->stream_index == 0) result.packets.push_back(std::move(packet));
  }
  return result;
}

Bytes decode_big_endian(const AVCodecParameters* parameters, const AVPacket* packet, int bytes_per_sample) {
  Bytes out;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  ffmpeg::CodecContextHandle context(avcodec_alloc_context3(decoder));
  if (decoder == nullptr || !context || avcodec_parameters_to_context(context.get(), parameters) < 0 ||
      avcodec_open2(context.get(), decoder, nullptr) < 0 || avcodec_send_packet(context.get(), packet) < 0) {
    return out;
  }
  ffmpeg::FrameHandle frame(av_frame_alloc());
  while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
    const auto count = static_cast<std::size_t>(frame->nb_samples) *
                       static_cast<std::size_t>(frame->ch_layout.nb_channels);
    for (std::size_t i = 0; i < count; ++i) {
      if (frame->format == AV_SAMPLE_FMT_S16) {
        const auto v = static_cast<std::uint16_t>(reinterpret_cast<const std::int16_t*>(frame->data[0])[i]);
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
      } else if (frame->format == AV_SAMPLE_FMT_S32 && bytes_per_sample == 3) {
        const auto v = static_cast<std::uint32_t>(reinterpret_cast<const std::int32_t*>(frame->data[0])[i]);
        out.push_back(static_cast<std::uint8_t>(v >> 24));
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
      } else {
        return {};
      }
    }
    av_frame_unref(frame.get());
  }
  return out;
}

namespace {

int asc_bits(const LatmFields& f) { return 5 + 4 + 4 + (f.extension_index >= 0 ? 9 : 0) + 3; }

void put_latm_value(BitWriter& w, std::uint32_t value) {
  w.put(0, 2);  // bytesForValue 0: one byte
  w.put(value, 8);
}

}  // namespace

Bytes latm_frame(const LatmFields& f, const Bytes& payload, unsigned padding_bits, std::uint32_t padding) {
  BitWriter w;
  w.put(f.same_mux ? 1 : 0, 1);
  if (!f.same_mux) {
    w.put(static_cast<std::uint32_t>(f.mux_version), 1);
    if (f.mux_version == 1) {
      w.put(static_cast<std::uint32_t>(f.version_a), 1);
      put_latm_value(w, 0xFF);  // taraBufferFullness
    }
    w.put(static_cast<std::uint32_t>(f.same_time), 1);
    w.put(static_cast<std::uint32_t>(f.sub_frames), 6);
    w.put(0, 4);
    w.put(0, 3);
    if (f.mux_version == 1) {
      put_latm_value(w, static_cast<std::uint32_t>(asc_bits(f) + f.asc_extra_bits + f.asc_length_delta));
    }
    if (f.extension_index >= 0) {
      w.put(5, 5);
      w.put(static_cast<std::uint32_t>(f.index), 4);
      w.put(static_cast<std::uint32_t>(f.channels), 4);
      w.put(static_cast<std::uint32_t>(f.extension_index), 4);
      w.put(static_cast<std::uint32_t>(f.core_object_type), 5);
    } else {
      w.put(static_cast<std::uint32_t>(f.object_type), 5);
      w.put(static_cast<std::uint32_t>(f.index), 4);
      w.put(static_cast<std::uint32_t>(f.channels), 4);
    }
    w.put(static_cast<std::uint32_t>(f.ga_flags), 3);
    for (int i = 0; i < f.asc_extra_bits; ++i) w.put(1, 1);
    w.put(static_cast<std::uint32_t>(f.frame_length_type), 3);
    w.put(0xFF, 8);  // latmBufferFullness
    w.put(static_cast<std::uint32_t>(f.other_data), 1);
    w.put(static_cast<std::uint32_t>(f.crc), 1);
    if (f.crc) w.put(0x5A, 8);
  }
  std::size_t length = payload.size() + static_cast<std::size_t>(f.length_delta);
  while (length >= 255) {
    w.put(255, 8);
    length -= 255;
  }
  w.put(static_cast<std::uint32_t>(length), 8);
  for (std::uint8_t b : payload) w.put(b, 8);
  w.put(padding, padding_bits);
  while (w.bits % 8 != 0) w.put(0, 1);
  const std::size_t size = w.bytes.size();
  Bytes frame(3 + size);
  frame[0] = 0x56;
  frame[1] = static_cast<std::uint8_t>(0xE0 | (size >> 8));
  frame[2] = static_cast<std::uint8_t>(size & 0xFF);
  std::copy(w.bytes.begin(), w.bytes.end(), frame.begin() + 3);
  return frame;
}

}  // namespace veltrane::media::test
