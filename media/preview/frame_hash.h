#pragma once
// The pixel hash of the decode diagnostics: FNV-1a 64 over a frame's planes
// packed at alignment 1, and its 16-digit text.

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

}  // namespace veltrane::media::preview
