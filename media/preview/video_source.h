#pragma once
// The first video stream of a local file, opened for the preview decoders and
// the decode diagnostics: one open, one stream-information pass, and the
// stream's decoder, with hardware first or with FFmpeg's default settings.

#include <filesystem>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"

struct AVStream;

namespace veltrane::media::ffmpeg {
class HardwareVideoDecoder;
}

namespace veltrane::media::preview {

struct VideoSource {
  enum class Status { opened, open_failed, stream_info_failed, no_video_stream };

  Status status = Status::open_failed;
  ffmpeg::FormatInputHandle input;
  int stream = -1;  // the first stream of type video (a cover picture included)

  AVStream* video() const;
};

// `options` carries an interrupt callback for callers that cancel an open.
VideoSource open_video_source(const std::filesystem::path& path, const ffmpeg::LocalInputOptions& options = {});

// Opens the stream's decoder (the preferred software decoder of its codec)
// into `decoder`, hardware first when `hardware`; false when it cannot.
bool open_source_decoder(ffmpeg::HardwareVideoDecoder& decoder, const VideoSource& source, bool hardware);

// The stream's decoder with FFmpeg's default settings (one thread, software),
// so that what it decodes never depends on the machine; empty when it cannot.
ffmpeg::CodecContextHandle open_plain_decoder(const VideoSource& source);

}  // namespace veltrane::media::preview
