#pragma once
// The one place that chooses a stream of an opened input: the best and the
// primary video stream, the Nth stream of a type, the first of a list of streams that is of
// a type, and the video stream ordinal the frame indexes and navigation
// requests know a video stream by (cover pictures count, as they are video
// streams to FFmpeg).

#include <cstdint>
#include <span>

extern "C" {
#include <libavutil/avutil.h>
}

struct AVFormatContext;
struct AVStream;

namespace veltrane::media::ffmpeg {

// A cover picture stored as a video stream.
bool is_attached_picture(const AVStream* stream);

// The video stream FFmpeg ranks best (av_find_best_stream: disposition, then
// frames seen while probing, then bit rate; an attached picture is not passed
// over); -1 when there is none or no input.
int best_video_stream(AVFormatContext* input);

// The first video stream that is not an attached picture; -1 when there is
// none or no input.
int primary_video_stream(const AVFormatContext* input);

// The stream counted `n` among the streams of `type` (0 is the first),
// attached pictures included; -1 when there are not that many.
int nth_stream_of_type(const AVFormatContext* input, AVMediaType type, std::uint64_t n);

// The first stream of `listed`, in list order, of type `type` (attached
// pictures count, as for `nth_stream_of_type`); indexes the input does not
// have are passed over. -1 when none is of that type.
int first_listed_stream_of_type(const AVFormatContext* input, AVMediaType type,
                                std::span<const std::uint64_t> listed);

// The video stream with ordinal `ordinal`; null when there are not that many.
AVStream* video_stream_with_ordinal(const AVFormatContext* input, std::uint64_t ordinal);

// The ordinal of video stream `stream`: how many video streams come before it.
std::uint64_t video_stream_ordinal(const AVFormatContext* input, int stream);

}  // namespace veltrane::media::ffmpeg
