#pragma once
// H.264 or HEVC test clip in a chosen pixel format and transfer
// characteristic, optionally with CEA-708 caption data: the kind of source the
// boundary re-encoder has to match.

#include <string>

namespace veltrane::cli {

// Writes a 96x64 Matroska clip of `frame_count` (at least 3) pictures, GOP 8,
// no B-frames. `codec` is exactly "h264" or "hevc"; `pixel_format` an FFmpeg
// pixel-format name; `transfer` "hlg", "pq" or anything else for BT.709.
// Returns 0, or a negative code naming the failed step: -2 request, -3 encoder
// or allocation, -4 output context, -5 encoder open, -6 stream, -7 file open or
// header, -8 frame buffers, -9 caption side data, -11 encoding or writing.
// A failed run removes the output it started.
int write_boundary_format_fixture(const std::string& output_path, const std::string& codec,
                                  const std::string& pixel_format, const std::string& transfer, bool captions,
                                  int frame_count);

// Whether the encoder of `codec` ("h264", "hevc") in this FFmpeg build can embed
// A/53 (CEA-708) captions from frame side data. FFmpeg 5.1's libx265 cannot.
bool boundary_fixture_carries_captions(const std::string& codec);

// The "boundary-format-fixture-v1" result line (without line feed) for a run
// of write_boundary_format_fixture. Texts from the command line are
// JSON-escaped. When captions were asked for but the encoder cannot carry
// them, "captions_note" says so.
std::string boundary_format_fixture_report(int result, const std::string& codec, const std::string& pixel_format,
                                           const std::string& transfer, bool captions);

}  // namespace veltrane::cli
