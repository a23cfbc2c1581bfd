/*
 * Copies a shared GPU picture into a private cache and draws that cache, letterboxed, into a
 * window's pixel buffer. receive validates the descriptor, opens the texture it names and fills
 * the cache while it holds the texture; present reads only the cache, so it can be repeated at
 * other sizes without the producer. present fails until a receive has created the cache. Failures
 * return false and leave a text for error(). A descriptor for another adapter replaces the whole
 * Impl, so the cache and window state start empty again.
 */
#include "media/preview/gpu_preview_presenter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "platform/gpu_texture.h"

namespace veltrane::media::preview {

namespace {

constexpr std::int32_t max_descriptor_side = 16384;
constexpr std::chrono::milliseconds consumer_timeout{100};

constexpr const char* invalid_descriptor = "Invalid GPU preview descriptor";
constexpr const char* adapter_unavailable = "Decode adapter is unavailable to presenter";
constexpr const char* surface_not_opened = "GPU surface could not be opened";
constexpr const char* geometry_mismatch = "GPU surface geometry/format mismatch";
constexpr const char* cache_unavailable = "GPU frame cache unavailable";
constexpr const char* producer_timed_out = "GPU producer timed out";
constexpr const char* device_lost = "GPU device lost";
constexpr const char* window_unavailable = "GPU display window unavailable";
constexpr const char* swap_chain_unavailable = "GPU swap chain unavailable";
constexpr const char* resize_failed = "GPU resize failed";
constexpr const char* presentation_failed = "GPU presentation failed";

// The limits also bound the cache: 16384 x 16384 BGRA pixels are 1 GiB.
bool valid_descriptor(const core::GpuPreview& preview) {
  return preview.handle != 0 && preview.width >= 1 && preview.height >= 1 && preview.width <= max_descriptor_side &&
         preview.height <= max_descriptor_side;
}

std::size_t bgra_bytes(std::int32_t width, std::int32_t height) {
  // Widened before multiplying, so the product is not computed in 32-bit signed arithmetic.
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// A BGRA picture sampled bilinearly at (x, y) in its own pixel coordinates,
// edges clamped; alpha comes out opaque.
void sample_bilinear(const std::vector<std::uint8_t>& picture, std::int32_t width, std::int32_t height, double x,
                     double y, std::uint8_t* out) {
  // Sample positions can fall up to half a pixel or more outside the picture, for instance at
  // -0.25; clamping makes them repeat the edge pixel and keeps the indices in range.
  x = std::clamp(x, 0.0, static_cast<double>(width - 1));
  y = std::clamp(y, 0.0, static_cast<double>(height - 1));
  const auto x0 = static_cast<std::int32_t>(x);
  const auto y0 = static_cast<std::int32_t>(y);
  // On the last column or row the neighbour is the pixel itself.
  const std::int32_t x1 = std::min(x0 + 1, width - 1);
  const std::int32_t y1 = std::min(y0 + 1, height - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  const auto at = [&](std::int32_t px, std::int32_t py, int channel) {
    return static_cast<double>(picture[(static_cast<std::size_t>(py) * width + px) * 4 + channel]);
  };
  for (int channel = 0; channel < 3; ++channel) {
    // At x = 2.25, columns 2 and 3 weigh 0.75 and 0.25, so values 100 and 200 give 125.
    const double top = at(x0, y0, channel) * (1 - fx) + at(x1, y0, channel) * fx;
    const double bottom = at(x0, y1, channel) * (1 - fx) + at(x1, y1, channel) * fx;
    out[channel] = static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
  }
  out[3] = 255;
}

// First and end pixel of a span whose pixel centres lie in [start, start + length).
std::pair<std::int32_t, std::int32_t> covered_pixels(double start, double length, std::int32_t limit) {
  // Pixel i has its centre at i + 0.5. A span from 0.4 of length 2.2 ends at 2.6 and covers
  // centres 0.5, 1.5 and 2.5, so the result is 0 and 3.
  const auto first = static_cast<std::int32_t>(std::clamp(std::ceil(start - 0.5), 0.0, static_cast<double>(limit)));
  const auto end =
      static_cast<std::int32_t>(std::clamp(std::ceil(start + length - 0.5), 0.0, static_cast<double>(limit)));
  return {first, std::max(first, end)};
}

}  // namespace

// All state tied to one adapter. An empty frame_cache means there is nothing to present, and an
// empty back_buffer means the window has no buffer yet.
struct GpuPreviewPresenter::Impl {
  std::string last_error;
  const platform::GpuDevice* device = nullptr;
  std::optional<platform::SharedTexture> shared_texture;
  std::vector<std::uint8_t> frame_cache;  // BGRA rows of cache_width x 4 bytes
  std::int32_t cache_width = 0;
  std::int32_t cache_height = 0;
  // The descriptor of the last picture copied in full, except that its adapter id is set as soon
  // as the device is found.
  core::GpuPreview last_preview;
  PreviewWindow window = nullptr;
  std::vector<std::uint8_t> back_buffer;  // the swap chain: one BGRA buffer of the window's size
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;

  bool fail(const char* text) {
    last_error = text;
    return false;
  }

  bool initialize(const core::GpuPreview& preview) {
    // The device is looked up once. A descriptor for another adapter does not get this far, since
    // the outer receive swaps in a fresh Impl first.
    if (device != nullptr) return true;
    device = platform::find_gpu_adapter({preview.adapter_low, preview.adapter_high});
    // device stays null after a failed lookup, so the next receive tries again.
    if (device == nullptr) return fail(adapter_unavailable);
    // Stored before any picture arrives because the outer receive compares the next descriptor
    // with these ids, even if this receive fails later on.
    last_preview.adapter_low = preview.adapter_low;
    last_preview.adapter_high = preview.adapter_high;
    return true;
  }

  bool receive(const core::GpuPreview& preview) {
    if (!initialize(preview)) return false;
    // The texture open is the one the descriptor names: after a failed
    // receive of another handle it is that other texture.
    if (!shared_texture || shared_texture->handle() != preview.handle) {
      shared_texture.reset();
      shared_texture = platform::SharedTexture::open(preview.handle);
      // The slot is empty after a failed open, so the next receive opens the texture again.
      if (!shared_texture) return fail(surface_not_opened);
    }
    const platform::SharedTextureHeader& header = shared_texture->header();
    // The sizes in the texture's own header must match the descriptor, because the cache is sized
    // from the header while the default aspect comes from the descriptor.
    if (header.width != preview.width || header.height != preview.height ||
        header.format != platform::dxgi_format_b8g8r8a8_unorm || header.mip_levels != 1 || header.array_size != 1) {
      return fail(geometry_mismatch);
    }
    // The cache follows the texture's size: a texture of a new size is never
    // copied into a cache of the old one.
    if (frame_cache.empty() || cache_width != header.width || cache_height != header.height) {
      // Emptied before the allocation, so if that fails present reports a missing cache and does
      // not draw a picture under a wrong size.
      frame_cache.clear();
      cache_width = 0;
      cache_height = 0;
      try {
        // The new bytes are zero, so if the wait below times out, present draws black until a
        // picture is copied.
        frame_cache.resize(bgra_bytes(header.width, header.height));
      } catch (const std::bad_alloc&) {
        return fail(cache_unavailable);
      }
      cache_width = header.width;
      cache_height = header.height;
    }
    // Key 1 becomes available once the producer has released a finished picture. On a timeout a
    // cache of unchanged size still holds the previous picture, which can go on being presented.
    if (shared_texture->acquire(1, consumer_timeout) != platform::KeyedAcquire::acquired) {
      return fail(producer_timed_out);
    }
    const std::span<const std::uint8_t> pixels = shared_texture->pixels();
    std::memcpy(frame_cache.data(), pixels.data(), pixels.size());
    // Gives key 0 back so that the producer can write its next picture; without it the producer's
    // own wait would run out.
    if (!shared_texture->release(0)) return fail(device_lost);
    // Recorded only after the copy and the release succeeded, as present takes its default aspect
    // from here.
    last_preview = preview;
    return true;
  }

  bool present(PreviewWindow target, std::int32_t width, std::int32_t height, double aspect) {
    if (frame_cache.empty() || width < 1 || height < 1 || target == nullptr) return fail(window_unavailable);
    if (target != window) {
      // An emptied buffer sends the new window through the first allocation below, which sets the
      // size as well.
      back_buffer.clear();
      window_width = 0;
      window_height = 0;
      window = target;
    }
    if (back_buffer.empty()) {
      try {
        back_buffer.resize(bgra_bytes(width, height));
      } catch (const std::bad_alloc&) {
        return fail(swap_chain_unavailable);
      }
      window_width = width;
      window_height = height;
    }
    // If the resize throws, the buffer and the recorded size both keep their old values and still
    // agree, so a later call can try again.
    if (width != window_width || height != window_height) {
      try {
        back_buffer.resize(bgra_bytes(width, height));
      } catch (const std::bad_alloc&) {
        return fail(resize_failed);
      }
      window_width = width;
      window_height = height;
    }

    // Fills the whole window with opaque black, which leaves the bars around the picture and
    // removes whatever the last present drew.
    for (std::size_t at = 0; at < back_buffer.size(); at += 4) {
      back_buffer[at] = 0;
      back_buffer[at + 1] = 0;
      back_buffer[at + 2] = 0;
      back_buffer[at + 3] = 255;
    }
    // Written as a negation so that NaN, like zero and negative values, falls back to the
    // picture's own aspect.
    if (!(aspect > 0)) {
      // A cache whose first copy timed out has no picture of its own yet.
      aspect = last_preview.height > 0 ? static_cast<double>(last_preview.width) / last_preview.height
                                       : static_cast<double>(cache_width) / cache_height;
    }
    // Largest rectangle of this aspect that fits, centred. A 1000 x 1000 window with aspect 2
    // gives min(1000, 2000) = 1000 wide, 500 high, at y = 250, so rows 250 to 749 are drawn.
    const double viewport_width = std::min(static_cast<double>(width), aspect * height);
    const double viewport_height = viewport_width / aspect;
    const double viewport_x = (width - viewport_width) / 2;
    const double viewport_y = (height - viewport_height) / 2;

    const auto [first_column, end_column] = covered_pixels(viewport_x, viewport_width, width);
    const auto [first_row, end_row] = covered_pixels(viewport_y, viewport_height, height);
    for (std::int32_t row = first_row; row < end_row; ++row) {
      // Maps pixel centres to pixel centres. With that viewport and a cache 1000 rows high, row
      // 250 gives 0.5 / 500 * 1000 - 0.5 = 0.5, an even blend of cache rows 0 and 1.
      const double v = (row + 0.5 - viewport_y) / viewport_height * cache_height - 0.5;
      for (std::int32_t column = first_column; column < end_column; ++column) {
        const double u = (column + 0.5 - viewport_x) / viewport_width * cache_width - 0.5;
        sample_bilinear(frame_cache, cache_width, cache_height, u, v,
                        &back_buffer[(static_cast<std::size_t>(row) * width + column) * 4]);
      }
    }

    try {
      target->pixels = back_buffer;
    } catch (const std::bad_alloc&) {
      return fail(presentation_failed);
    }
    // Size and viewport are written only after the pixels were copied, so a failed copy does not
    // change the window's geometry.
    target->width = width;
    target->height = height;
    target->viewport_x = static_cast<float>(viewport_x);
    target->viewport_y = static_cast<float>(viewport_y);
    target->viewport_width = static_cast<float>(viewport_width);
    target->viewport_height = static_cast<float>(viewport_height);
    return true;
  }
};

GpuPreviewPresenter::GpuPreviewPresenter() : impl_(std::make_unique<Impl>()) {}

GpuPreviewPresenter::~GpuPreviewPresenter() = default;

bool GpuPreviewPresenter::receive(const core::GpuPreview& preview) {
  // A bad descriptor is refused before anything is touched, so the cached picture can still be
  // presented.
  if (!valid_descriptor(preview)) return impl_->fail(invalid_descriptor);
  // A device of another adapter: everything is built again from nothing.
  if (impl_->device != nullptr && (preview.adapter_low != impl_->last_preview.adapter_low ||
                                   preview.adapter_high != impl_->last_preview.adapter_high)) {
    // This also drops the cached picture, so present fails until a picture from the new adapter
    // has a cache.
    impl_ = std::make_unique<Impl>();
  }
  return impl_->receive(preview);
}

bool GpuPreviewPresenter::present(PreviewWindow window, std::int32_t width, std::int32_t height, double aspect) {
  return impl_->present(window, width, height, aspect);
}

// Returns a copy of the cache, empty before the first one is created, and not the scaled window
// pixels.
std::vector<std::uint8_t> GpuPreviewPresenter::diagnostic_readback() const { return impl_->frame_cache; }

// The text is not cleared by a later success, so it is meaningful only right after a call returned
// false. The reference points into the current Impl, which receive may replace, so copy the text
// to keep it.
const std::string& GpuPreviewPresenter::error() const { return impl_->last_error; }

}  // namespace veltrane::media::preview
