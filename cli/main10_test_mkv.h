#pragma once
// HEVC Main10 HDR10 test clip with HDR10 static metadata and one HDR10+
// dynamic-metadata SEI NAL unit in front of every picture, so that the
// engine's HDR handling can be exercised without real footage.

#include <string>

struct AVDynamicHDRPlus;
struct AVFrame;

namespace veltrane::cli {

// Attaches the static HDR10 values every Main10 test picture carries (P3
// primaries, D65 white, 0.01 to 1000 nits, MaxCLL 1000, MaxFALL 400); false
// when FFmpeg cannot allocate the side data.
bool attach_test_hdr10(AVFrame* frame);

// The fixed part of the test pictures' HDR10+ metadata: one full-picture
// window centred on a width x height picture, with its tone-mapping curve.
void set_fixed_hdr10plus(AVDynamicHDRPlus& metadata, int width, int height);

// Writes `frame_count` (at least 1) pictures of `width` x `height` (each at
// least 16) to a Matroska file. With `brightness_step` the luma is 64 in the
// first half of the pictures and 900 in the rest; otherwise every luma and
// chroma byte is 0x80. Picture i carries HDR10+ values derived from
// v = 450 + 100 * i. Returns 0, or a negative code naming the failed step:
// -2 no libx265, -3 context, -16 size or count, -4 output context, -5 encoder
// open, -6 stream, -7 file open, -8 header, -9 frame, packet or HDR10+
// payloads, -10 frame buffers or side data, -11 frame refused, -12 packet
// write, -13 packet write while draining, -14 trailer, -15 HDR10+ injection.
// A failed run removes the output it started.
int write_main10_test_mkv(const std::string& output_path, int width, int height, int frame_count,
                          bool brightness_step);

}  // namespace veltrane::cli
