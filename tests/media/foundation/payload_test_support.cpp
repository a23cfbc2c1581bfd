#include "tests/media/foundation/payload_test_support.h"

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

}  // namespace veltrane::media::test
