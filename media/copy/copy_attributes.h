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
// Sets the tag from `source` (its own tag when it has one that fits the
// stream, else its time base).
void keep_source_time_base(AVStream* output, const AVStream* source);
// The tagged clock; empty when there is no tag, or one that is no clock or
// does not fit the stream (source_clock_fits).
std::optional<AVRational> source_time_base(const AVStream* stream);
// "num/den" of two positive integers, nothing else; empty otherwise.
std::optional<AVRational> parse_source_time_base(const char* text);
// Whether a video stream of time base `time_base` at `frame_rate` can have
// been taken from `clock`, which the tag only claims: a clock no coarser than
// the stream's own holds every time it holds; a coarser one must fit a whole
// number of its ticks in one picture (or the pictures could not lie on its
// grid) and be fine enough, once divided, to place a picture to a tenth of a
// millisecond. Audio keeps its samples' clock whatever the tag says.
bool source_clock_fits(AVRational clock, AVRational time_base, AVRational frame_rate);

// A video stream's frame rate as the range export and the joiner tag it
// (VELTRANE_FRAME_RATE_NUM/DEN, the source's average), else its own average.
AVRational source_frame_rate(const AVStream* stream);

// copy_stream_attributes without the creation-time tag.
void copy_common_stream_attributes(AVStream* output, const AVStream* source);

// Appends a copy of every chapter of `source` to `output`, times unchanged. A
// chapter that cannot be allocated is skipped.
void copy_chapters(AVFormatContext* output, const AVFormatContext* source);

}  // namespace veltrane::media::copy
