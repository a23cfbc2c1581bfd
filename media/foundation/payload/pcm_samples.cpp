/*
 * Measures and trims packets of interleaved PCM in units of sample frames. The frame size comes
 * from the codec and the channel count; the packet functions build on it, and its 0 for
 * unsupported streams becomes a count of 0 and then a refused trim.
 */
#include "media/foundation/payload/pcm_samples.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace veltrane::media::payload {

namespace {

// PCM whose packets are whole interleaved sample frames of a fixed size.
bool interleaved_pcm(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_S64LE:
    case AV_CODEC_ID_PCM_S64BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
      return true;
    default:
      return false;
  }
}

}  // namespace

int pcm_sample_frame_bytes(const AVCodecParameters* parameters) {
  if (parameters == nullptr || parameters->codec_type != AVMEDIA_TYPE_AUDIO || !interleaved_pcm(parameters->codec_id)) {
    return 0;
  }
  const int bits = av_get_bits_per_sample(parameters->codec_id);
  const int channels = parameters->ch_layout.nb_channels;
  // The limits keep the product small and whole: 24-bit 5.1 gives 3 * 6 = 18 bytes.
  if (bits <= 0 || bits % 8 != 0 || channels <= 0 || channels > 64) return 0;
  return bits / 8 * channels;
}

std::int64_t pcm_packet_samples(const AVPacket* packet, const AVCodecParameters* parameters) {
  const int frame = pcm_sample_frame_bytes(parameters);
  if (packet == nullptr || packet->data == nullptr || packet->size <= 0 || frame == 0 || packet->size % frame != 0) {
    return 0;
  }
  return packet->size / frame;
}

bool keep_pcm_samples(AVPacket* packet, const AVCodecParameters* parameters, std::int64_t first, std::int64_t end) {
  const std::int64_t samples = pcm_packet_samples(packet, parameters);
  // An unsupported stream or a partial frame counts 0 samples, so no range passes here.
  if (first < 0 || end <= first || end > samples) return false;
  const int frame = pcm_sample_frame_bytes(parameters);
  // Only the view of the buffer moves. With 4-byte frames, keeping [100, 200) advances data by 400
  // bytes and sets size to 400.
  packet->data += first * frame;
  packet->size = static_cast<int>((end - first) * frame);
  return true;
}

}  // namespace veltrane::media::payload
