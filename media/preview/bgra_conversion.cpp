/*
 * Converts pictures to packed BGRA with libswscale and compresses the bright end of BGRA pictures
 * with a fixed per-byte curve. The allocating conversion is a thin wrapper over the one that fills
 * a caller's record, which resets that record, checks the source buffer, borrows the thread's
 * cached scaler context and sets its colour details before scaling. The tone curve works on a copy
 * and accepts BGRA only, so a picture in another format has to be converted first.
 */
#include "media/preview/bgra_conversion.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

namespace veltrane::media::preview {

namespace {

// The thread's scaler context, kept from call to call so that equally sized
// pictures pay its set-up once.
struct PreviewScaler {
  ffmpeg::SwsHandle context;
};

PreviewScaler& thread_scaler() {
  thread_local PreviewScaler scaler;
  return scaler;
}

// Only these matrices may carry full-range samples in what the decoders give;
// every other one is read as limited range whatever its range field says.
bool full_range_source(const core::PreviewFrame& frame) {
  const bool matrix_allows_full = frame.colorspace == AVCOL_SPC_BT709 || frame.colorspace == AVCOL_SPC_UNSPECIFIED ||
                                  frame.colorspace == AVCOL_SPC_BT470BG || frame.colorspace == AVCOL_SPC_SMPTE170M;
  return matrix_allows_full && frame.color_range == AVCOL_RANGE_JPEG;
}

}  // namespace

std::shared_ptr<core::PreviewFrame> convert_preview_to_bgra(const std::shared_ptr<core::PreviewFrame>& frame,
                                                            std::int32_t width, std::int32_t height) {
  if (!frame) return nullptr;
  auto result = std::make_shared<core::PreviewFrame>();
  if (!convert_preview_to_bgra_into(*frame, width, height, *result)) return nullptr;
  return result;
}

bool convert_preview_to_bgra_into(const core::PreviewFrame& frame, std::int32_t width, std::int32_t height,
                                  core::PreviewFrame& result) {
  // The record is emptied before the source's fields and pixels are read, so a picture converted
  // into itself would be lost.
  if (&frame == &result) return false;
  if (frame.width < 1 || frame.height < 1 || frame.pixels.empty()) return false;
  // Every field as a new record has it; only the pixel memory is kept.
  std::vector<std::uint8_t> pixels = std::move(result.pixels);
  result = core::PreviewFrame{};
  result.pixels = std::move(pixels);
  result.sequence = frame.sequence;
  result.frame_index = frame.frame_index;
  result.picture_type = frame.picture_type;
  result.pts = frame.pts;
  result.color_range = frame.color_range;
  result.color_primaries = frame.color_primaries;
  result.color_transfer = frame.color_transfer;
  result.colorspace = frame.colorspace;
  result.decode_backend = frame.decode_backend;

  const std::int32_t target_width = width >= 1 ? width : frame.width;
  const std::int32_t target_height = height >= 1 ? height : frame.height;
  const auto source_format = static_cast<AVPixelFormat>(frame.pixel_format);
  // Alignment 1 means rows without padding, and the source's stride is not consulted: a 1920x1080
  // yuv420p picture must hold at least 3110400 bytes.
  const int source_size = av_image_get_buffer_size(source_format, frame.width, frame.height, 1);
  if (source_size <= 0 || frame.pixels.size() < static_cast<std::size_t>(source_size)) return false;

  result.display_color_mode = "source-bgra";
  result.tone_mapped = false;
  result.pixel_format = AV_PIX_FMT_BGRA;
  result.width = target_width;
  result.height = target_height;
  const int target_size = av_image_get_buffer_size(AV_PIX_FMT_BGRA, target_width, target_height, 1);
  if (target_size <= 0) return false;
  result.stride = target_width * 4;
  result.pixels.resize(static_cast<std::size_t>(target_size));

  std::uint8_t* source_planes[4] = {};
  int source_lines[4] = {};
  if (av_image_fill_arrays(source_planes, source_lines, frame.pixels.data(), source_format, frame.width,
                           frame.height, 1) < 0) {
    return false;
  }
  std::uint8_t* target_planes[4] = {result.pixels.data(), nullptr, nullptr, nullptr};
  const int target_lines[4] = {result.stride, 0, 0, 0};

  PreviewScaler& scaler = thread_scaler();
  // sws_getCachedContext frees the old context itself when it makes a new one.
  SwsContext* context = sws_getCachedContext(scaler.context.release(), frame.width, frame.height, source_format,
                                             target_width, target_height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                             nullptr, nullptr);
  // The handle let go of the old context before the call, so storing the answer here is what keeps
  // it for the next picture; a null answer leaves the handle empty.
  scaler.context.reset(context);
  if (context == nullptr) return false;

  // Set for each picture because a cached context may still hold the previous one's matrix and
  // range. The output is full range; brightness 0 and a contrast and saturation of 1 << 16, which
  // is 1.0 in 16.16 fixed point, leave the colours unadjusted.
  const int* coefficients = sws_getCoefficients(frame.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
  sws_setColorspaceDetails(context, coefficients, full_range_source(frame) ? 1 : 0, coefficients, 1, 0, 1 << 16,
                           1 << 16);
  const int rows = sws_scale(context, source_planes, source_lines, 0, frame.height, target_planes, target_lines);
  // The source goes in as one slice, so a complete conversion returns the full target height.
  return rows == target_height;
}

std::shared_ptr<core::PreviewFrame> tone_map_bgra_sdr(const std::shared_ptr<core::PreviewFrame>& frame) {
  // A picture in a GPU texture has no pixels here: nothing to map.
  if (!frame || frame->pixel_format != AV_PIX_FMT_BGRA || frame->pixels.empty()) return nullptr;
  const std::int64_t rows_bytes = static_cast<std::int64_t>(frame->height) * frame->stride;
  if (rows_bytes < 0 || frame->pixels.size() < static_cast<std::uint64_t>(rows_bytes)) return nullptr;
  auto result = std::make_shared<core::PreviewFrame>(*frame);
  result->display_color_mode = "tone-mapped-sdr";
  result->tone_mapped = true;
  std::vector<std::uint8_t>& bytes = result->pixels;
  // Rows play no part here: the buffer is one run of 4-byte pixels, and up to 3 left-over bytes
  // stay as copied.
  for (std::size_t pixel = 0; pixel + 3 < bytes.size(); pixel += 4) {
    for (std::size_t channel = 0; channel < 3; ++channel) {
      const unsigned value = bytes[pixel + channel];
      // The division rounds down: 0 stays 0, 64 becomes 85, 128 becomes 127 and 255 becomes 169,
      // so shadows rise, highlights are pressed together and the result fits a byte.
      bytes[pixel + channel] = static_cast<std::uint8_t>(value * 255 / (value + 128));
    }
  }
  return result;
}

}  // namespace veltrane::media::preview
