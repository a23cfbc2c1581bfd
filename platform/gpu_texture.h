#pragma once
// The software graphics adapter: the Linux form of a Direct3D 11 adapter, its
// device, the decoder's textures and a BGRA texture shared across processes
// under a keyed mutex. There is one adapter (LUID low 1, high 0) with one
// device on it. A shared texture is the shared-memory object
// `gpu-<16 lower-case hex digits of its handle>`: a 40-byte header ("VGT1",
// version, header size, width, height, DXGI format, mip levels, array size,
// the 64-bit key word at byte 32) and width x 4-byte BGRA rows, nothing
// between them. The key word holds the key the texture was last released
// with, or the held mark while one side owns it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/shared_memory.h"

namespace veltrane::platform {

struct AdapterLuid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  bool operator==(const AdapterLuid&) const = default;
};

// The one device of an adapter; compared by address.
struct GpuDevice {
  AdapterLuid luid;
};

// The device of the software adapter.
const GpuDevice& software_gpu_device();
// The device of the adapter with this LUID; null when no adapter has it.
const GpuDevice* find_gpu_adapter(AdapterLuid luid);

// A texture a hardware decoder decodes into: an array of slices, each one
// picture in NV12 (8-bit luma plane, interleaved 8-bit chroma plane at half
// size) or P010 (the same with 16-bit samples, the value in the top 10 bits).
// Only tests make them: this build's decoders never produce one.
struct DecoderTexture {
  enum class Format { nv12, p010 };
  struct Slice {
    std::vector<std::uint8_t> luma;    // height rows of luma_stride bytes
    std::vector<std::uint8_t> chroma;  // (height + 1) / 2 rows of chroma_stride bytes
  };

  const GpuDevice* device = nullptr;
  Format format = Format::nv12;
  int width = 0;
  int height = 0;
  int luma_stride = 0;
  int chroma_stride = 0;
  std::vector<Slice> slices;  // the array; its size is the array size
};

// A texture of `format` and size with `array_size` slices, every sample of
// slice i at (y, cb, cr) of values[i] (8-bit values; P010 scales them by 4).
DecoderTexture make_flat_decoder_texture(const GpuDevice& device, DecoderTexture::Format format, int width,
                                         int height, std::span<const std::array<std::uint8_t, 3>> values);

inline constexpr std::uint32_t dxgi_format_b8g8r8a8_unorm = 87;
inline constexpr std::size_t shared_texture_header_size = 40;
inline constexpr std::uint64_t keyed_mutex_held = ~std::uint64_t{0};

// The header of a shared texture as it stands in an object.
struct SharedTextureHeader {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t format = 0;
  std::uint32_t mip_levels = 0;
  std::uint32_t array_size = 0;
};

// The header of the object's bytes (the whole object) when its magic and
// version are right and its header and rows lie within the object; none
// otherwise. The bytes come from another process and may be anything.
std::optional<SharedTextureHeader> read_shared_texture_header(std::span<const std::byte> object);

// The object name of a texture handle: "gpu-" and 16 lower-case hex digits.
std::string shared_texture_name(std::uint64_t handle);

enum class KeyedAcquire { acquired, timed_out };

// One side's view of a shared texture. The creator's view removes the name
// when it goes; an opener's mapping stays valid after that.
class SharedTexture {
 public:
  // A new texture on `device`, released with key 0, its pixels zero: a
  // random non-zero handle, drawn again while its name is taken. None when
  // the size is outside 1..16384 or the memory cannot be had.
  static std::optional<SharedTexture> create(const GpuDevice& device, std::int32_t width, std::int32_t height);
  // The texture of this user under `handle`; none when it is missing, not
  // this user's, or its header does not fit the object.
  static std::optional<SharedTexture> open(std::uint64_t handle);

  std::uint64_t handle() const { return handle_; }
  const SharedTextureHeader& header() const { return header_; }
  std::int32_t width() const { return header_.width; }
  std::int32_t height() const { return header_.height; }
  // width x height BGRA pixels, rows of width x 4 bytes.
  std::span<std::uint8_t> pixels() const;

  // Takes the texture when it was released with `key`, trying every
  // millisecond until `timeout` has passed.
  KeyedAcquire acquire(std::uint64_t key, std::chrono::milliseconds timeout);
  // Gives a held texture back under `key`; false when it was not held.
  bool release(std::uint64_t key);

 private:
  SharedTexture(SharedMemory memory, std::uint64_t handle, SharedTextureHeader header)
      : memory_(std::move(memory)), handle_(handle), header_(header) {}
  std::uint64_t& key_word() const;

  SharedMemory memory_;
  std::uint64_t handle_ = 0;
  SharedTextureHeader header_;
};

// An off-screen window: what a swap chain presents into. `pixels` holds
// width x height BGRA rows after a present; the viewport is the last one drawn.
struct OffscreenWindow {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
  float viewport_x = 0;
  float viewport_y = 0;
  float viewport_width = 0;
  float viewport_height = 0;
};

}  // namespace veltrane::platform
