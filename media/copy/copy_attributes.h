#pragma once
// What a stream copy carries over besides codec parameters and packets.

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
// since muxers rewrite their own.
void copy_stream_attributes(AVStream* output, const AVStream* source);

// The sample aspect ratio a copied video stream carries: AV1's stream-level
// ratio when set; else the first set of `output`'s parameters, `source`
// stream, `output` stream; else 0/1.
AVRational chosen_sample_aspect_ratio(const AVStream* output, const AVStream* source);

// copy_stream_attributes without the creation-time tag.
void copy_common_stream_attributes(AVStream* output, const AVStream* source);

// Appends a copy of every chapter of `source` to `output`, times unchanged. A
// chapter that cannot be allocated is skipped.
void copy_chapters(AVFormatContext* output, const AVFormatContext* source);

}  // namespace veltrane::media::copy
