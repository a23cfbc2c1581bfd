#include "media/preview/frame_hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "media/index/fnv_hash.h"

namespace veltrane::media::preview {

std::uint64_t FrameHasher::hash(const AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
  if (size <= 0) return 0;
  if (buffer_.size() < static_cast<std::size_t>(size)) buffer_.resize(static_cast<std::size_t>(size), 0);
  if (av_image_copy_to_buffer(buffer_.data(), size, frame->data, frame->linesize, format, frame->width,
                              frame->height, 1) < 0) {
    return 0;
  }
  return index::fnv1a64(index::fnv1a64_basis, buffer_.data(), static_cast<std::size_t>(size));
}

std::string frame_hash_text(std::uint64_t hash) {
  std::string text;
  index::append_hex16(text, hash);
  return text;
}

namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9ull;

std::uint64_t read_word(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Four independent multiply-rotate lanes over 32-byte blocks, so the multiplies
// overlap instead of waiting on each other; bytes arrive in pieces of any size
// and the digest is that of their concatenation.
class StreamDigest {
 public:
  void add(const std::uint8_t* bytes, std::size_t size) {
    length_ += size;
    if (pending_size_ != 0) {
      const std::size_t take = std::min(size, sizeof pending_ - pending_size_);
      std::memcpy(pending_ + pending_size_, bytes, take);
      pending_size_ += take;
      bytes += take;
      size -= take;
      if (pending_size_ < sizeof pending_) return;
      absorb(pending_);
      pending_size_ = 0;
    }
    for (; size >= sizeof pending_; bytes += sizeof pending_, size -= sizeof pending_) absorb(bytes);
    std::memcpy(pending_, bytes, size);
    pending_size_ = size;
  }

  std::uint64_t finish() const {
    std::uint64_t digest = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
                           std::rotl(lanes_[3], 18) + length_;
    for (std::size_t i = 0; i < pending_size_; ++i) digest = std::rotl(digest ^ (pending_[i] * prime3), 11) * prime1;
    digest ^= digest >> 33;
    digest *= prime2;
    digest ^= digest >> 29;
    return digest;
  }

 private:
  void absorb(const std::uint8_t* block) {
    for (int lane = 0; lane < 4; ++lane) {
      lanes_[lane] = std::rotl(lanes_[lane] + read_word(block + 8 * lane) * prime2, 31) * prime1;
    }
  }

  std::uint64_t lanes_[4] = {prime1 + prime2, prime2, 0, 0 - prime1};
  std::uint8_t pending_[32] = {};
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t picture_digest(const AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) return 0;
  int row_bytes[4] = {};
  if (av_image_fill_linesizes(row_bytes, format, frame->width) < 0) return 0;
  StreamDigest digest;
  // The size goes in too: the same samples laid out in other rows are another picture.
  const std::int32_t size[2] = {frame->width, frame->height};
  digest.add(reinterpret_cast<const std::uint8_t*>(size), sizeof size);
  const int planes = av_pix_fmt_count_planes(format);
  for (int plane = 0; plane < planes; ++plane) {
    if (frame->data[plane] == nullptr || row_bytes[plane] <= 0) return 0;
    // Chroma planes have the subsampled height, rounded up.
    const bool chroma = plane == 1 || plane == 2;
    const int rows = chroma ? -((-frame->height) >> descriptor->log2_chroma_h) : frame->height;
    const std::uint8_t* row = frame->data[plane];
    for (int y = 0; y < rows; ++y, row += frame->linesize[plane]) {
      digest.add(row, static_cast<std::size_t>(row_bytes[plane]));
    }
  }
  // A palette picture's colours live in its palette.
  if ((descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0 && frame->data[1] != nullptr) digest.add(frame->data[1], 256 * 4);
  return digest.finish();
}

}  // namespace veltrane::media::preview
