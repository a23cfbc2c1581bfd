#pragma once
// Forward decode of a file's video from a given picture, each picture handed
// with its time in microseconds to a sink until the sink says stop or the
// file ends: continuous playback, the stream benchmarks and the decode
// benchmark of the hardware self-test. Pictures are memory pictures in the
// decoder's own format or, when asked for and a decoder texture allows it,
// GPU pictures in a shared texture. Hardware decoding is tried first; a run
// in which a hardware device opened and nothing was handed over is repeated
// in software.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/preview_frame.h"

struct AVFrame;

namespace veltrane::media::ffmpeg {
class HardwareVideoDecoder;
}

namespace veltrane::media::preview {

class GpuPreviewExporter;
struct PreviewPictureTypes;

struct PreviewStreamResult {
  std::uint64_t frames = 0;  // pictures handed over, the one the sink stopped on included
  bool hardware = false;     // a handed-over picture came from a hardware frame or was a GPU picture
  bool succeeded = false;    // no decode error, and at least one picture handed over
  std::string decode_backend = "software";  // path of the last handed-over picture
};

// True to go on, false to stop after this picture. Times before 0 arrive as 0.
using PreviewStreamSink = std::function<bool(std::shared_ptr<core::PreviewFrame> picture, std::uint64_t time_us)>;

// Decodes from display frame `start_frame`, whose timestamp is `start_pts`
// (the video stream's time base): the first picture handed over is the first
// at or after `start_pts` after the first key picture the positioning
// reaches, numbered `start_frame` (sequence `start_frame` + 1), the following
// ones counting up. An empty sink only counts. With `gpu`, frames are offered
// to a GPU preview exporter first.
PreviewStreamResult decode_preview_stream(const std::string& path, std::uint64_t start_frame, std::int64_t start_pts,
                                          const PreviewStreamSink& sink, bool hardware, bool gpu);

// A timestamp of the time base num/den in microseconds, to the nearest; a
// time before 0 is 0.
std::uint64_t stream_time_us(std::int64_t timestamp, int time_base_num, int time_base_den);

// What the per-picture step works with.
struct StreamPictureTools {
  ffmpeg::HardwareVideoDecoder& decoder;
  AVFrame* transfer = nullptr;               // for the copy out of a hardware frame
  GpuPreviewExporter* exporter = nullptr;    // null: memory pictures only
  const PreviewPictureTypes& picture_types;
  std::shared_ptr<core::PreviewFrame>* spare = nullptr;  // a record to pack into when no one else holds it
};

// One decoded frame as the picture the sink gets: a GPU picture from the
// exporter, or the frame in system memory packed, with `frame_index`,
// `sequence` = `frame_index` + 1, `pts` = `timestamp` and the letter. Null
// when the memory path fails (no copy out of the hardware frame, no buffer).
std::shared_ptr<core::PreviewFrame> make_stream_picture(const AVFrame* frame, std::int64_t timestamp,
                                                        std::uint64_t frame_index, StreamPictureTools& tools);

}  // namespace veltrane::media::preview
