/*
 * Keeps BGRA textures as plain bytes in named shared memory, with an atomic word in the header
 * serving as the keyed mutex. Creating draws a handle, writes the header and then opens the lock
 * under key 0; opening maps the name derived from that handle and checks the header first. Each
 * view then works from its own copy of the header, so the sides share just the mapped bytes. Pixel
 * access belongs between acquire and release, because pixels() does not look at the lock.
 */
#include "platform/gpu_texture.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/random_bytes.h"

namespace veltrane::platform {

namespace {

constexpr char texture_magic[4] = {'V', 'G', 'T', '1'};
constexpr std::uint32_t texture_version = 1;
constexpr std::int32_t max_texture_side = 16384;
// The magic and seven 32-bit fields fill bytes 0 to 31. 32 is also a multiple of 8, the alignment
// a 64-bit atomic needs.
constexpr std::size_t key_word_offset = 32;
// Bounds the loop in create, so a lasting failure ends in an empty result instead of endless
// draws.
constexpr int handle_draws = 16;

constinit const GpuDevice the_software_device{AdapterLuid{1, 0}};

// Copying avoids alignment and aliasing trouble. There is no bounds check: the caller must have
// checked the span's size.
std::uint32_t load_u32(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

void store_u32(std::span<std::byte> bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Both sides must be positive, since a negative one would convert to a huge size. The largest
// texture, 16384 x 16384 x 4, takes 1 GiB.
std::size_t pixel_bytes(std::int32_t width, std::int32_t height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

}  // namespace

const GpuDevice& software_gpu_device() { return the_software_device; }

const GpuDevice* find_gpu_adapter(AdapterLuid luid) {
  return luid == the_software_device.luid ? &the_software_device : nullptr;
}

DecoderTexture make_flat_decoder_texture(const GpuDevice& device, DecoderTexture::Format format, int width,
                                         int height, std::span<const std::array<std::uint8_t, 3>> values) {
  DecoderTexture texture;
  texture.device = &device;
  texture.format = format;
  texture.width = width;
  texture.height = height;
  const int sample_bytes = format == DecoderTexture::Format::p010 ? 2 : 1;
  texture.luma_stride = width * sample_bytes;
  // An odd width rounds up to a whole chroma pair: width 5 in P010 gives 3 pairs of 4 bytes, 12,
  // while the luma row has 10.
  texture.chroma_stride = ((width + 1) / 2) * 2 * sample_bytes;
  const auto put = [sample_bytes](std::uint8_t* at, std::uint8_t value) {
    if (sample_bytes == 1) {
      *at = value;
    } else {
      // For example 128 becomes 512 as a 10-bit value and is stored as 32768.
      const auto wide = static_cast<std::uint16_t>((value << 2) << 6);  // 10 bits, in the top of 16
      std::memcpy(at, &wide, 2);
    }
  };
  for (const std::array<std::uint8_t, 3>& value : values) {
    DecoderTexture::Slice slice;
    slice.luma.resize(static_cast<std::size_t>(texture.luma_stride) * height);
    slice.chroma.resize(static_cast<std::size_t>(texture.chroma_stride) * ((height + 1) / 2));
    for (std::size_t at = 0; at < slice.luma.size(); at += sample_bytes) put(&slice.luma[at], value[0]);
    // Each step covers one Cb, Cr pair, 2 bytes in NV12 and 4 in P010. The stride is a multiple of
    // that, so the second put stays inside the row.
    for (std::size_t at = 0; at < slice.chroma.size(); at += 2 * sample_bytes) {
      put(&slice.chroma[at], value[1]);
      put(&slice.chroma[at + sample_bytes], value[2]);
    }
    texture.slices.push_back(std::move(slice));
  }
  return texture;
}

std::optional<SharedTextureHeader> read_shared_texture_header(std::span<const std::byte> object) {
  // Must come first: the fixed-offset reads below rely on these 40 bytes being there.
  if (object.size() < shared_texture_header_size) return std::nullopt;
  if (std::memcmp(object.data(), texture_magic, sizeof texture_magic) != 0) return std::nullopt;
  if (load_u32(object, 4) != texture_version || load_u32(object, 8) != shared_texture_header_size) {
    return std::nullopt;
  }
  // Read as unsigned, so a negative side turns into a huge number and fails the upper limit.
  const std::uint32_t width = load_u32(object, 12);
  const std::uint32_t height = load_u32(object, 16);
  if (width < 1 || height < 1 || width > max_texture_side || height > max_texture_side) return std::nullopt;
  SharedTextureHeader header;
  header.width = static_cast<std::int32_t>(width);
  header.height = static_cast<std::int32_t>(height);
  // Both sides are at most 16384, so the product cannot overflow.
  if (object.size() - shared_texture_header_size < pixel_bytes(header.width, header.height)) return std::nullopt;
  // These three fields are passed on as found and play no part in accepting the object.
  header.format = load_u32(object, 20);
  header.mip_levels = load_u32(object, 24);
  header.array_size = load_u32(object, 28);
  return header;
}

std::string shared_texture_name(std::uint64_t handle) {
  static const char digits[] = "0123456789abcdef";
  std::string name = "gpu-";
  // Starts at the top four bits and keeps leading zeros, so handle 0x1f gives
  // "gpu-000000000000001f".
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(handle >> shift) & 15]);
  return name;
}

std::optional<SharedTexture> SharedTexture::create(const GpuDevice& device, std::int32_t width,
                                                   std::int32_t height) {
  (void)device;  // one device: every texture belongs to it
  if (width < 1 || height < 1 || width > max_texture_side || height > max_texture_side) return std::nullopt;
  for (int draw = 0; draw < handle_draws; ++draw) {
    std::uint64_t handle = 0;
    if (!fill_random_bytes(&handle, sizeof handle)) return std::nullopt;
    if (handle == 0) continue;
    std::optional<SharedMemory> memory =
        create_shared_memory(shared_texture_name(handle), shared_texture_header_size + pixel_bytes(width, height));
    if (!memory) continue;  // a taken name (or no memory, which the next draws meet too)
    const std::span<std::byte> bytes = memory->bytes();
    std::memcpy(bytes.data(), texture_magic, sizeof texture_magic);
    store_u32(bytes, 4, texture_version);
    store_u32(bytes, 8, shared_texture_header_size);
    store_u32(bytes, 12, static_cast<std::uint32_t>(width));
    store_u32(bytes, 16, static_cast<std::uint32_t>(height));
    store_u32(bytes, 20, dxgi_format_b8g8r8a8_unorm);
    store_u32(bytes, 24, 1);
    store_u32(bytes, 28, 1);
    SharedTextureHeader header{width, height, dxgi_format_b8g8r8a8_unorm, 1, 1};
    SharedTexture texture(std::move(*memory), handle, header);
    // Stored after the header fields with release order, so a side that acquires key 0 also sees
    // those writes. The word is reached through texture because memory has been moved from.
    std::atomic_ref<std::uint64_t>(texture.key_word()).store(0, std::memory_order_release);
    return texture;
  }
  return std::nullopt;
}

std::optional<SharedTexture> SharedTexture::open(std::uint64_t handle) {
  std::optional<SharedMemory> memory = open_shared_memory(shared_texture_name(handle), true);
  if (!memory) return std::nullopt;
  // The sizes are checked once and copied. Later changes to the shared header cannot stretch the
  // span that pixels() returns.
  const std::optional<SharedTextureHeader> header = read_shared_texture_header(memory->bytes());
  if (!header) return std::nullopt;
  return SharedTexture(std::move(*memory), handle, *header);
}

std::span<std::uint8_t> SharedTexture::pixels() const {
  const std::span<std::byte> bytes = memory_.bytes();
  return {reinterpret_cast<std::uint8_t*>(bytes.data() + shared_texture_header_size),
          pixel_bytes(header_.width, header_.height)};
}

std::uint64_t& SharedTexture::key_word() const {
  // An atomic that fell back on a lock would use one private to each process, which would not
  // exclude the other side.
  static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
  // The header is 8-byte aligned at the start of a page-aligned mapping.
  return *reinterpret_cast<std::uint64_t*>(memory_.bytes().data() + key_word_offset);
}

KeyedAcquire SharedTexture::acquire(std::uint64_t key, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::atomic_ref<std::uint64_t> word(key_word());
  for (;;) {
    // Set anew each round, because a failed exchange overwrites it with the value it found.
    std::uint64_t expected = key;
    // The held mark is no valid key: exchanging it for itself would succeed while another side
    // owns the texture.
    if (key != keyed_mutex_held &&
        word.compare_exchange_strong(expected, keyed_mutex_held, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return KeyedAcquire::acquired;
    }
    // Tested after the attempt, so a zero timeout still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return KeyedAcquire::timed_out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool SharedTexture::release(std::uint64_t key) {
  // Releasing under the held mark would report success yet leave the texture locked.
  if (key == keyed_mutex_held) return false;
  std::uint64_t expected = keyed_mutex_held;
  // Release order makes the pixel writes visible to the side that next acquires this key. If the
  // word is not the held mark, it stays unchanged.
  return std::atomic_ref<std::uint64_t>(key_word())
      .compare_exchange_strong(expected, key, std::memory_order_release, std::memory_order_relaxed);
}

}  // namespace veltrane::platform
