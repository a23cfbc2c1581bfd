#pragma once
// The one audio decode path of the playback, the PCM decode and the waveform:
// the chosen audio stream of a local file, its decoder, a resampler to
// interleaved signed 16-bit samples, and a forward read that hands every
// decoded frame on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFrame;
struct AVStream;

namespace veltrane::media::preview {

inline constexpr int default_audio_rate = 48000;

enum class AudioOpenResult { opened, input_failed, stream_missing, decoder_failed };

struct OpenedAudio {
  ffmpeg::FormatInputHandle input;
  int stream = -1;
  ffmpeg::CodecContextHandle decoder;
  int open_status = 0;  // FFmpeg's error when the input did not open

  AVStream* audio_stream() const;
  // The decoder's rate, or 48000 when it reports none.
  int output_rate() const;
  // 1 for a one-channel decoder, else 2 (every other layout is mixed to stereo).
  int output_channels() const;
};

// Opens `path` (a local regular file only) and the decoder of stream
// `stream_index` (-1: the lowest-numbered audio stream). A decoder context
// without a channel count gets the default layout of the parameters' count, or
// of 2.
AudioOpenResult open_audio_decoder(const std::filesystem::path& path, int stream_index, OpenedAudio& opened);

// A resampler from the given input to `output_channels` interleaved signed
// 16-bit samples at `output_rate` (the default layout of that count); empty
// when it cannot be configured.
ffmpeg::SwrHandle make_s16_resampler(const AVChannelLayout& input_layout, AVSampleFormat input_format,
                                     int input_rate, int output_channels, int output_rate);

// Converts one frame into `samples` (resized to the capacity: the resampler's
// delay plus the frame's samples at the output rate, rounded up); the sample
// frames converted, or a negative FFmpeg error.
int convert_audio_frame(SwrContext* resampler, const AVFrame& frame, int input_rate, int output_rate,
                        int output_channels, std::vector<std::int16_t>& samples);

struct AudioReadSteps {
  std::function<bool()> go_on;             // asked before each read; false ends the reading
  std::function<bool()> after_read;        // asked after each read; false ends it (may be empty)
  std::function<void(AVFrame&)> on_frame;  // every decoded frame of the stream
};

// Reads forward; packets of the stream are decoded (a refused packet is
// dropped) and their frames handed on. At the end of the input (or a read
// error) the decoder is drained when `go_on` still answers true.
// false when no packet or frame could be allocated (nothing was read).
bool read_audio_frames(OpenedAudio& opened, const AudioReadSteps& steps);

// Rescales a frame's time (best-effort timestamp, else pts) to microseconds;
// false when it has neither.
bool frame_time_us(const AVFrame& frame, const AVStream& stream, std::int64_t& time_us);

}  // namespace veltrane::media::preview
