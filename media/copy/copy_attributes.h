#pragma once
// What a stream copy carries over besides codec parameters and packets.

#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVStream;

namespace veltrane::media::copy {

// Disposition, average frame rate, aspect ratio and metadata of `source` onto
// `output`, called once the codec parameters are copied. A video stream gets one
// sample aspect ratio on both the stream and its parameters (AV1: the stream's
// own when set; else the first set of parameters, source stream, output stream;
// else 0/1). A "creation_time" is also kept as VELTRANE_SOURCE_CREATION_TIME,
// since muxers rewrite their own; audio and video keep their source's clock
// (keep_source_time_base).
void copy_stream_attributes(AVStream* output, const AVStream* source);

// The sample aspect ratio a copied video stream carries: AV1's stream-level
// ratio when set; else the first set of `output`'s parameters, `source`
// stream, `output` stream; else 0/1.
AVRational chosen_sample_aspect_ratio(const AVStream* output, const AVStream* source);

// The tag naming the clock a copied audio or video stream's times were taken
// from ("num/den", the source stream's time base), and its reading: Matroska
// keeps times in milliseconds, and a container written from the copy goes
// back to the source's own clock by it.
inline constexpr const char* kSourceTimeBaseKey = "VELTRANE_SOURCE_TIME_BASE";
// Sets the tag from `source` (its own tag when it has one, else its time base).
void keep_source_time_base(AVStream* output, const AVStream* source);
// The tagged clock; empty when there is no valid tag.
std::optional<AVRational> source_time_base(const AVStream* stream);

// A video stream's frame rate as the range export and the joiner tag it
// (VELTRANE_FRAME_RATE_NUM/DEN, the source's average), else its own average.
AVRational source_frame_rate(const AVStream* stream);

// copy_stream_attributes without the creation-time tag.
void copy_common_stream_attributes(AVStream* output, const AVStream* source);

// Appends a copy of every chapter of `source` to `output`, times unchanged. A
// chapter that cannot be allocated is skipped.
void copy_chapters(AVFormatContext* output, const AVFormatContext* source);

}  // namespace veltrane::media::copy
