#include "media/boundary/boundary_codec_sizing.h"

#include <algorithm>

namespace veltrane::media::boundary {
namespace {

// Look-ahead of the presets the boundary encodes with: libx264 "veryfast"
// and libx265 "ultrafast".
constexpr std::uint64_t kX264VeryfastLookahead = 10;
constexpr std::uint64_t kX265UltrafastLookahead = 5;

int at_most(std::uint64_t limit, std::uint64_t pictures) {
  return static_cast<int>(std::max<std::uint64_t>(1, std::min(limit, pictures)));
}

// libx264's own thread count: one and a half per core, at least two
// macroblock rows each.
std::uint64_t x264_threads(unsigned hardware, int height) {
  const std::uint64_t rows = static_cast<std::uint64_t>(std::max(0, height) + 15) / 16;
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(encoder_cores(hardware) * 3 / 2, rows / 2));
}

// libx265's own frame-thread count for the machine's cores.
std::uint64_t x265_frame_threads(unsigned hardware) {
  if (hardware >= 32) return 6;
  if (hardware >= 16) return 5;
  if (hardware >= 8) return 3;
  if (hardware >= 4) return 2;
  return 1;
}

}  // namespace

unsigned encoder_cores(unsigned hardware_threads) { return std::clamp(hardware_threads, 1u, 4u); }

int decoder_threads_for(std::uint64_t pictures, unsigned hardware_threads) {
  return at_most(std::min(std::max(1u, hardware_threads), 8u), pictures);
}

BoundaryCodecSizing size_boundary_codecs(AVCodecID codec, std::uint64_t decoded_pictures,
                                         std::uint64_t encoded_pictures, int height, int source_b_frames,
                                         unsigned hardware_threads) {
  const unsigned hardware = std::max(1u, hardware_threads);
  BoundaryCodecSizing sizing;
  sizing.decoder_threads = decoder_threads_for(decoded_pictures, hardware);
  switch (codec) {
    case AV_CODEC_ID_H264:
      sizing.encoder_threads = at_most(x264_threads(hardware, height), encoded_pictures);
      sizing.lookahead = at_most(kX264VeryfastLookahead, encoded_pictures);
      // Every picture but the first may be a B picture, no more.
      sizing.max_b_frames = static_cast<int>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(0, source_b_frames)),
                                  encoded_pictures > 0 ? encoded_pictures - 1 : 0));
      break;
    case AV_CODEC_ID_HEVC:
      // Fewer pictures than libx265's own frame threads: one thread a picture.
      if (encoded_pictures < x265_frame_threads(hardware))
        sizing.encoder_threads = static_cast<int>(std::max<std::uint64_t>(1, encoded_pictures));
      // B pictures as deep as the source's reordering: the sequence header
      // then announces that depth, and a reader that takes the reorder delay
      // from the first sequence header (Matroska stores no decode times)
      // derives rising decode times also over the copied groups after it.
      // libx265 looks further ahead than its longest run of B pictures.
      sizing.max_b_frames = std::clamp(source_b_frames, 0, 16);
      sizing.lookahead = std::max(at_most(kX265UltrafastLookahead, encoded_pictures), sizing.max_b_frames + 1);
      // libx265 dates its first packets by the spacing of its first pictures,
      // which it records only once more pictures than its B-frame delay have
      // come: for a boundary of one or two pictures it reads memory it never
      // set, and the times (a failed mux, or another plan) vary from run to
      // run. No picture comes more places late than there are B pictures.
      sizing.decode_delay = sizing.max_b_frames;
      break;
    case AV_CODEC_ID_MPEG4:
      // A source that reorders says so in its VOL (low_delay off), and its
      // decoder holds one picture back; a boundary coded without B pictures
      // announces no delay, and at the next copied VOL the decoder, turning
      // its delay on, shows the picture before again. With B pictures the
      // boundary's VOL says what the source's does (a short boundary simply
      // codes none).
      sizing.max_b_frames = std::clamp(source_b_frames, 0, 16);
      break;
    default:
      break;
  }
  return sizing;
}

}  // namespace veltrane::media::boundary
