#include "media/foundation/ffmpeg/ffmpeg_input.h"

#include "platform/process.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::ffmpeg {

int read_packet(AVFormatContext* input, AVPacket* packet) {
  // Each EAGAIN has consumed input (one resynchronisation scan), so the bound
  // only stops a source that is nothing but unreadable bytes.
  constexpr int retries = 1024;
  int read = av_read_frame(input, packet);
  for (int again = 0; read == AVERROR(EAGAIN) && again < retries; ++again) read = av_read_frame(input, packet);
  return read;
}

const AVCodec* preferred_video_decoder(AVCodecID codec) {
  if (codec == AV_CODEC_ID_AV1) {
    for (const char* name : {"libdav1d", "libaom-av1"}) {
      if (const AVCodec* decoder = avcodec_find_decoder_by_name(name)) return decoder;
    }
  } else if (codec == AV_CODEC_ID_VP9) {
    if (const AVCodec* decoder = avcodec_find_decoder_by_name("libvpx-vp9")) return decoder;
  }
  return avcodec_find_decoder(codec);
}

int decoder_thread_count() {
  return static_cast<int>(std::clamp(platform::core_share(), 1u, 8u));
}

}  // namespace veltrane::media::ffmpeg
