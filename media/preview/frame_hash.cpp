/*
 * Reduces a decoded frame to 64 bits in two independent ways. FrameHasher packs the planes into a
 * buffer it keeps between calls and hashes the packed bytes, while picture_digest walks the
 * frame's own rows and keeps no state. Both read the frame without a null check and give 0 when
 * they cannot use it, so 0 means no hash rather than a value to compare.
 */
#include "media/preview/frame_hash.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/murmur3.h>
#include <libavutil/pixdesc.h>
}

#include "media/index/fnv_hash.h"

namespace veltrane::media::preview {

std::uint64_t FrameHasher::hash(const AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
  if (size <= 0) return 0;
  // The buffer only grows. After a larger frame, old bytes remain behind the end of a smaller one,
  // so the copy and the hash are given size and not buffer_.size().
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

std::uint64_t picture_digest(const AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  // A hardware frame's data pointers are not sample rows, so it must be turned away before the
  // loop below reads them.
  if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) return 0;
  int row_bytes[4] = {};
  if (av_image_fill_linesizes(row_bytes, format, frame->width) < 0) return 0;
  // libavutil's MurmurHash3, the digest of the copy audits, fed row by row.
  const std::unique_ptr<AVMurMur3, decltype(&av_free)> digest(av_murmur3_alloc(), &av_free);
  if (!digest) return 0;
  av_murmur3_init(digest.get());
  // The size goes in too: the same samples laid out in other rows are another picture.
  const std::int32_t size[2] = {frame->width, frame->height};
  av_murmur3_update(digest.get(), reinterpret_cast<const std::uint8_t*>(size), sizeof size);
  const int planes = av_pix_fmt_count_planes(format);
  for (int plane = 0; plane < planes; ++plane) {
    if (frame->data[plane] == nullptr || row_bytes[plane] <= 0) return 0;
    // Chroma planes have the subsampled height, rounded up.
    const bool chroma = plane == 1 || plane == 2;
    // With 1081 rows and log2_chroma_h of 1 this gives 541; a plain shift would give 540 and miss
    // the last chroma row.
    const int rows = chroma ? AV_CEIL_RSHIFT(frame->height, descriptor->log2_chroma_h) : frame->height;
    const std::uint8_t* row = frame->data[plane];
    // The step is linesize, which may exceed row_bytes through padding or be negative for a
    // bottom-up picture; only row_bytes are digested.
    for (int y = 0; y < rows; ++y, row += frame->linesize[plane]) {
      av_murmur3_update(digest.get(), row, static_cast<std::size_t>(row_bytes[plane]));
    }
  }
  // A palette picture's colours live in its palette.
  if ((descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0 && frame->data[1] != nullptr) {
    av_murmur3_update(digest.get(), frame->data[1], 256 * 4);
  }
  std::uint8_t hash[16];
  av_murmur3_final(digest.get(), hash);
  // Keeps the first 8 of the 16 digest bytes in the machine's own byte order.
  std::uint64_t folded;
  std::memcpy(&folded, hash, sizeof folded);
  return folded;
}

}  // namespace veltrane::media::preview
