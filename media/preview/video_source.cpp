/*
 * Opens a local file, finds its first video stream and sets up a decoder for it. open_video_source
 * must succeed first; both decoder functions then reach the stream through VideoSource::video and
 * refuse a source without one. The input handle in the source owns the open file, so the source
 * must stay alive while packets are read.
 */
#include "media/preview/video_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::preview {

// The pointer belongs to the input and is valid only as long as that stays open.
AVStream* VideoSource::video() const {
  return input && stream >= 0 ? input->streams[stream] : nullptr;
}

VideoSource open_video_source(const std::filesystem::path& path, const ffmpeg::LocalInputOptions& options) {
  VideoSource source;
  if (ffmpeg::open_local_input(source.input, path, options) < 0) {
    source.status = VideoSource::Status::open_failed;
    return source;
  }
  if (avformat_find_stream_info(source.input.get(), nullptr) < 0) {
    // Closes the file at once, so a failed source never carries an open input and video() gives
    // null.
    source.input.reset();
    source.status = VideoSource::Status::stream_info_failed;
    return source;
  }
  source.stream = ffmpeg::nth_stream_of_type(source.input.get(), AVMEDIA_TYPE_VIDEO, 0);
  if (source.stream < 0) {
    source.input.reset();
    source.status = VideoSource::Status::no_video_stream;
    return source;
  }
  source.status = VideoSource::Status::opened;
  return source;
}

bool open_source_decoder(ffmpeg::HardwareVideoDecoder& decoder, const VideoSource& source, bool hardware) {
  const AVStream* video = source.video();
  if (video == nullptr) return false;
  const AVCodecID codec = video->codecpar->codec_id;
  return decoder.open(video->codecpar, codec, ffmpeg::preferred_video_decoder(codec), hardware);
}

ffmpeg::CodecContextHandle open_plain_decoder(const VideoSource& source) {
  const AVStream* video = source.video();
  if (video == nullptr) return {};
  const AVCodec* codec = ffmpeg::preferred_video_decoder(video->codecpar->codec_id);
  if (codec == nullptr) return {};
  // Held by a handle from the start, so each early return below frees the context.
  ffmpeg::CodecContextHandle context(avcodec_alloc_context3(codec));
  // The parameters must be copied before opening, as many decoders need the size and extradata
  // they carry.
  if (!context || avcodec_parameters_to_context(context.get(), video->codecpar) < 0 ||
      avcodec_open2(context.get(), codec, nullptr) < 0) {
    return {};
  }
  return context;
}

}  // namespace veltrane::media::preview
