/*
 * Converts decoder-texture frames to BGRA inside one shared texture that is reused from frame to
 * frame. convert checks the frame, makes the texture and the scaler fit it, verifies the slice's
 * planes, then writes the pixels between acquiring and releasing the texture. The result carries
 * the texture's handle and adapter id instead of pixels, so a later picture of the same size
 * overwrites the earlier one. An unsuitable frame just yields null, whereas a failed step sets the
 * disabled flag, which nothing clears.
 */
#include "media/preview/gpu_preview_exporter.h"

#include <chrono>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "platform/gpu_texture.h"

namespace veltrane::media::preview {

namespace {

constexpr std::chrono::milliseconds producer_timeout{100};

// PQ and HLG transfers and BT.2020 primaries are refused because the blit applies only a BT.709 or
// BT.601 matrix and no tone mapping. A refusal here does not disable the exporter, so the next
// frame is judged afresh.
bool qualifies(const AVFrame& frame) {
  if (frame.format != AV_PIX_FMT_D3D11 || frame.interlaced_frame != 0) return false;
  if (frame.color_trc == AVCOL_TRC_SMPTE2084 || frame.color_trc == AVCOL_TRC_ARIB_STD_B67) return false;
  if (frame.color_primaries == AVCOL_PRI_BT2020) return false;
  return frame.colorspace == AVCOL_SPC_BT709 || frame.colorspace == AVCOL_SPC_UNSPECIFIED ||
         frame.colorspace == AVCOL_SPC_BT470BG || frame.colorspace == AVCOL_SPC_SMPTE170M;
}

AVPixelFormat source_format(const platform::DecoderTexture& texture) {
  return texture.format == platform::DecoderTexture::Format::p010 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
}

}  // namespace

// The handle, adapter id and size describe the current shared texture and change together in
// configure.
struct GpuPreviewExporter::Impl {
  const platform::GpuDevice* device = nullptr;
  std::optional<platform::SharedTexture> shared_texture;
  ffmpeg::SwsHandle processor;  // the video processor: decoder planes into the shared texture's pixels
  AVPixelFormat processor_input = AV_PIX_FMT_NONE;
  std::uint64_t shared_handle = 0;
  std::uint32_t adapter_low = 0;
  std::int32_t adapter_high = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool disabled = false;

  // Makes the shared texture and the processor fit the texture's device and this size.
  bool configure(const platform::DecoderTexture* texture, std::int32_t frame_width, std::int32_t frame_height) {
    const platform::GpuDevice* texture_device = texture->device;
    // The device is compared by pointer. When only the sample format changed, the shared texture
    // stays and just the processor is rebuilt.
    if (texture_device == device && frame_width == width && frame_height == height) {
      return shared_texture.has_value() && fit_processor(*texture);
    }
    // The old texture goes first: its name disappears, and a display still
    // holding it keeps a valid copy until it opens the new one.
    processor.reset();
    shared_texture.reset();
    device = texture_device;
    processor_input = AV_PIX_FMT_NONE;
    // Cleared before the new texture is made, so a failure leaves no handle or size of the old one
    // behind.
    shared_handle = 0;
    adapter_low = 0;
    adapter_high = 0;
    width = 0;
    height = 0;
    if (device == nullptr) return false;
    shared_texture = platform::SharedTexture::create(*device, frame_width, frame_height);
    if (!shared_texture) return false;
    shared_handle = shared_texture->handle();
    adapter_low = device->luid.low;
    adapter_high = device->luid.high;
    width = frame_width;
    height = frame_height;
    return fit_processor(*texture);
  }

  // The processor for this size and the texture's sample format.
  bool fit_processor(const platform::DecoderTexture& texture) {
    // The format alone decides, because configure drops the processor whenever the device or size
    // changes.
    if (processor && processor_input == source_format(texture)) return true;
    processor.reset(sws_getContext(width, height, source_format(texture), width, height, AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    // Reset to none on failure, so the recorded format never describes a processor that does not
    // exist.
    processor_input = processor ? source_format(texture) : AV_PIX_FMT_NONE;
    return processor != nullptr;
  }

  // The blit of one slice into the shared texture, with the frame's matrix
  // and range; full-range RGB out.
  bool blit(const platform::DecoderTexture::Slice& slice, const platform::DecoderTexture& texture,
            const AVFrame& frame) {
    // Everything qualifies lets through other than BT.709, unspecified included, is converted with
    // the BT.601 matrix. A range not marked as full is read as limited.
    const bool bt709 = frame.colorspace == AVCOL_SPC_BT709;
    const bool full_range = frame.color_range == AVCOL_RANGE_JPEG;
    const int* coefficients = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    // The last three values are neutral: brightness 0, and contrast and saturation of 1.0 in 16.16
    // fixed point.
    if (sws_setColorspaceDetails(processor.get(), coefficients, full_range ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16, 1 << 16) < 0) {
      return false;
    }
    const std::uint8_t* const source[4] = {slice.luma.data(), slice.chroma.data(), nullptr, nullptr};
    const int source_strides[4] = {texture.luma_stride, texture.chroma_stride, 0, 0};
    std::uint8_t* const target[4] = {shared_texture->pixels().data(), nullptr, nullptr, nullptr};
    const int target_strides[4] = {width * 4, 0, 0, 0};
    // sws_scale returns the number of rows written, so a short count is a failure too.
    return sws_scale(processor.get(), source, source_strides, 0, height, target, target_strides) == height;
  }

  // The slice is a whole picture of the frame's size in the texture's planes.
  static bool input_view_fits(const platform::DecoderTexture& texture, std::intptr_t slice, const AVFrame& frame) {
    if (slice < 0 || static_cast<std::size_t>(slice) >= texture.slices.size()) return false;
    if (texture.width < frame.width || texture.height < frame.height) return false;
    const int sample_bytes = texture.format == platform::DecoderTexture::Format::p010 ? 2 : 1;
    // Chroma is interleaved, two samples for every two luma columns, with odd widths rounded up. A
    // P010 texture 1921 wide needs 961 pairs of 4 bytes, 3844 bytes a row.
    if (texture.luma_stride < texture.width * sample_bytes ||
        texture.chroma_stride < ((texture.width + 1) / 2) * 2 * sample_bytes) {
      return false;
    }
    const platform::DecoderTexture::Slice& planes = texture.slices[static_cast<std::size_t>(slice)];
    // The planes must cover the texture's full height, not just the frame's. For 1080 rows at a
    // stride of 1920 that is 2,073,600 luma and 1,036,800 chroma bytes.
    return planes.luma.size() >= static_cast<std::size_t>(texture.luma_stride) * texture.height &&
           planes.chroma.size() >= static_cast<std::size_t>(texture.chroma_stride) * ((texture.height + 1) / 2);
  }

  // Returns the null picture that convert passes on, so each failing step can end with a single
  // return.
  std::shared_ptr<core::PreviewFrame> fail() {
    disabled = true;
    return nullptr;
  }

  std::shared_ptr<core::PreviewFrame> convert(const AVFrame* frame) {
    if (frame == nullptr || disabled || !qualifies(*frame)) return nullptr;
    const auto* texture = reinterpret_cast<const platform::DecoderTexture*>(frame->data[0]);
    // For D3D11 frames data[1] is not an address: it carries the index of the picture's slice in
    // the texture array.
    const auto slice = reinterpret_cast<std::intptr_t>(frame->data[1]);
    if (texture == nullptr || !configure(texture, frame->width, frame->height)) return fail();
    // Must come before the blit, which indexes slices and hands raw plane pointers to the scaler
    // without checks of its own.
    if (!input_view_fits(*texture, slice, *frame)) return fail();
    // Waits up to 100 ms for key 0. A display that still has the previous picture and does not
    // give it back in time switches the exporter off.
    if (shared_texture->acquire(0, producer_timeout) != platform::KeyedAcquire::acquired) return fail();
    const bool blitted = blit(texture->slices[static_cast<std::size_t>(slice)], *texture, *frame);
    // The texture is released even after a failed blit. Key 1 offers a finished picture to the
    // display; key 0 keeps a partly written one from it and leaves the texture with the producer.
    const bool released = shared_texture->release(blitted ? 1 : 0);
    if (!blitted || !released) return fail();

    auto picture = std::make_shared<core::PreviewFrame>();
    picture->gpu = core::GpuPreview{shared_handle, adapter_low, adapter_high, shared_texture->width(),
                                    shared_texture->height()};
    picture->width = frame->width;
    picture->height = frame->height;
    // Describes the BGRA layout only, as no pixel bytes are attached: a 1920 wide frame gives
    // 7680.
    picture->stride = frame->width * 4;
    picture->pixel_format = AV_PIX_FMT_BGRA;
    picture->decode_backend = "d3d11va";
    picture->display_color_mode = "gpu-sdr";
    return picture;
  }
};

GpuPreviewExporter::GpuPreviewExporter() : impl_(std::make_unique<Impl>()) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
GpuPreviewExporter::~GpuPreviewExporter() = default;

std::shared_ptr<core::PreviewFrame> GpuPreviewExporter::convert(const AVFrame* frame) { return impl_->convert(frame); }

}  // namespace veltrane::media::preview
