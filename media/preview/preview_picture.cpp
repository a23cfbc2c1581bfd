/*
 * Copies a decoded frame's planes into one contiguous buffer and carries over its size, pixel
 * format and colour tags, either in a new record or in one the caller wants refilled.
 */
#include "media/preview/preview_picture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace veltrane::media::preview {

std::shared_ptr<core::PreviewFrame> pack_preview_picture(const AVFrame* frame) {
  auto picture = std::make_shared<core::PreviewFrame>();
  if (!pack_preview_picture_into(frame, *picture)) return nullptr;
  return picture;
}

bool pack_preview_picture_into(const AVFrame* frame, core::PreviewFrame& picture) {
  if (frame == nullptr) return false;
  const auto format = static_cast<AVPixelFormat>(frame->format);
  // Alignment 1 means rows without padding: a 4x2 yuv420p frame takes 8 + 2 + 2 = 12 bytes. A bad
  // format or size returns before the record is touched.
  const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
  if (size <= 0) return false;
  // Taking the vector out first keeps its allocation through the reset, which returns the other
  // fields to their defaults.
  std::vector<std::uint8_t> pixels = std::move(picture.pixels);
  picture = core::PreviewFrame{};
  picture.pixels = std::move(pixels);
  picture.width = frame->width;
  picture.height = frame->height;
  picture.stride = frame->linesize[0];
  picture.pixel_format = frame->format;
  picture.color_range = frame->color_range;
  picture.color_primaries = frame->color_primaries;
  picture.color_transfer = frame->color_trc;
  picture.colorspace = frame->colorspace;
  picture.pixels.resize(static_cast<std::size_t>(size));
  return av_image_copy_to_buffer(picture.pixels.data(), size, frame->data, frame->linesize, format, frame->width,
                                 frame->height, 1) >= 0;
}

}  // namespace veltrane::media::preview
