#pragma once
// Picture hashes. The reported one is FNV-1a 64 over a frame's planes packed at
// alignment 1, written as 16 digits; the picture digest is MurmurHash3 of the
// same samples read in place, about ten times faster, for comparing pictures
// inside one run (never printed or stored), where FNV's byte-serial chain
// would make hashing cost more than decoding.

#include <cstdint>
#include <string>
#include <vector>

struct AVFrame;

namespace veltrane::media::preview {

class FrameHasher {
 public:
  // 0 when the frame's format and size give no buffer or the copy fails.
  std::uint64_t hash(const AVFrame* frame);

 private:
  // Reused between frames: the packing writes every byte it hashes.
  std::vector<std::uint8_t> buffer_;
};

std::string frame_hash_text(std::uint64_t hash);

// The digest of a decoded picture's visible samples, read in place plane by
// plane and row by row (padding and alignment left out); 0 for a frame with
// no readable planes (no format, a hardware surface).
std::uint64_t picture_digest(const AVFrame* frame);

}  // namespace veltrane::media::preview
