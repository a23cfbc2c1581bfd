#pragma once
// How far the boundary's decoder and encoder may spread for the pictures they
// handle: frame threads and look-ahead beyond the pictures of a short boundary
// only hold picture buffers that never fill.

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace veltrane::media::boundary {

struct BoundaryCodecSizing {
  int decoder_threads = 1;
  // libx264 threads or libx265 frame threads; 0 leaves the encoder's own count.
  int encoder_threads = 0;
  // libx264/libx265 rc-lookahead; -1 leaves the preset's.
  int lookahead = -1;
  // B-frames of the encoder: the source's reordering for H.264, none elsewhere.
  int max_b_frames = 0;
  // Decode times of the encoder's packets, when its own cannot be taken:
  // packet k decodes at picture k - decode_delay. -1 takes the encoder's.
  int decode_delay = -1;
};

// Frame threads for a decode of `pictures` pictures: one a picture, no more
// than the cores (at most 8, like FFmpeg's other decoders here).
int decoder_threads_for(std::uint64_t pictures, unsigned hardware_threads);

// The cores an edge encode spreads over: the usable ones, four at most.
// libx264's memory grows faster than its thread count (each frame thread
// holds its own look-ahead and references) while an edge of a GOP or less
// gains little past a few; kept ranges rendered side by side take the rest.
unsigned encoder_cores(unsigned hardware_threads);

// Sizes for a boundary that decodes `decoded_pictures` and encodes
// `encoded_pictures` `height` lines high of a `codec` source whose stream
// reorders over `source_b_frames`, on a machine with `hardware_threads`.
BoundaryCodecSizing size_boundary_codecs(AVCodecID codec, std::uint64_t decoded_pictures,
                                         std::uint64_t encoded_pictures, int height, int source_b_frames,
                                         unsigned hardware_threads);

}  // namespace veltrane::media::boundary
