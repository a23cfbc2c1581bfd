#include "media/preview/frame_hash.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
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

}  // namespace veltrane::media::preview
