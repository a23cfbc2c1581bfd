#pragma once
// Reading a source container's packets and choosing the decoder for a video
// codec (local_file.h opens the container).

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVCodec;
struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::ffmpeg {

// av_read_frame, read again while the demuxer answers EAGAIN (a transport
// stream's long run of filler makes it give up one read early), at most a few
// hundred times; then EAGAIN is returned like any other read error.
int read_packet(AVFormatContext* input, AVPacket* packet);

// "libdav1d", then "libaom-av1" for AV1; "libvpx-vp9" for VP9; otherwise, and
// when those are not built in, FFmpeg's default decoder. Null when FFmpeg has no
// decoder for the codec.
const AVCodec* preferred_video_decoder(AVCodecID codec);

// Threads of a software decoder that indexes, analyses or validates: its
// share of the cores the process may use (platform::core_share) clamped to 1..8.
int decoder_thread_count();

}  // namespace veltrane::media::ffmpeg
