/*
 * Moves one preview picture between processes through a named memory object that holds a
 * fixed-size header followed by the pixels. The producer's publish checks the frame, builds the
 * header locally and has the object created from both parts; the publisher it returns holds the
 * mapping and reads the flag on request. A consumer opens the same name to copy the picture out,
 * and opens it again to set the flag. Writer and reader share the offsets and the geometry check
 * below.
 */
#include "core/shared_preview.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <string>

#include "platform/shared_memory.h"

namespace veltrane::core {

namespace {

// Header layout: offsets of the little-endian fields.
constexpr std::size_t header_size = 120;
// Writer and reader both use these offsets. Moving one changes the format, which
// has_magic_and_version would still accept unless header_version changes too.
constexpr std::size_t at_magic = 0;
constexpr std::size_t at_version = 4;
constexpr std::size_t at_header_size = 8;
constexpr std::size_t at_total_size = 12;
constexpr std::size_t at_acknowledged = 16;
constexpr std::size_t at_picture_type = 20;
constexpr std::size_t at_sequence = 24;
constexpr std::size_t at_frame_index = 32;
constexpr std::size_t at_pixel_bytes = 40;
constexpr std::size_t at_width = 48;
constexpr std::size_t at_height = 52;
constexpr std::size_t at_stride = 56;
constexpr std::size_t at_pixel_format = 60;
constexpr std::size_t at_tone_mapped = 64;
constexpr std::size_t at_color_mode = 72;
// The last field: 72 + 48 = 120, exactly header_size.
constexpr std::size_t color_mode_field = 48;
constexpr std::uint32_t header_version = 1;
constexpr std::string_view magic = "VTP6";
constexpr std::string_view local_prefix = "Local\\";

// Drops one leading prefix, so both spellings of a name reach the same object.
std::string_view object_name(std::string_view name) {
  if (name.starts_with(local_prefix)) name.remove_prefix(local_prefix.size());
  return name;
}

// Writes the low `width` bytes, least significant first, whatever the machine's byte order: 120 in
// four bytes becomes 78 00 00 00. Higher bytes are dropped, so the value must fit.
void store(std::span<std::byte> bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = std::byte((value >> (8 * i)) & 0xFF);
}

// Each byte is widened to 64 bits before its shift, which reaches 56 for an eight-byte field.
std::uint64_t load(std::span<const std::byte> bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::to_integer<std::uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

// Bytes FF FF FF FF come back as -1, so geometry_fits can refuse a negative size.
std::int32_t load_i32(std::span<const std::byte> bytes, std::size_t offset) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(load(bytes, offset, 4)));
}

// The flag is the one field both sides touch after publication.
std::atomic_ref<std::uint32_t> acknowledged_flag(std::span<std::byte> bytes) {
  // An atomic built on a lock could not order two processes, as each would use a lock of its own.
  // Offset 16 keeps the flag on the four-byte boundary that atomic_ref needs, provided the mapping
  // starts on one.
  static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bytes.data() + at_acknowledged));
}

// Reads the first 8 bytes without a length check, so callers compare the size with header_size
// first.
bool has_magic_and_version(std::span<const std::byte> bytes) {
  return std::memcmp(bytes.data() + at_magic, magic.data(), magic.size()) == 0 &&
         load(bytes, at_version, 4) == header_version;
}

// Every row the header promises must lie inside the pixels it carries.
bool geometry_fits(std::int64_t width, std::int64_t height, std::int64_t stride, std::uint64_t pixel_bytes) {
  // Must come before the casts below, which would turn a negative value into a huge one. Two
  // positive 32-bit values cannot overflow the 64-bit product: stride 7680 and height 1080 need
  // 8294400 bytes.
  if (width < 1 || height < 1 || stride < 1) return false;
  return static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height) <= pixel_bytes;
}

// A picture that publish accepts: some pixels, at most 1 GiB, rows within them.
bool frame_fits(const PreviewFrame& frame) {
  const std::uint64_t pixel_bytes = frame.pixels.size();
  // A picture held in a shared texture has empty `pixels` and is refused here.
  if (pixel_bytes == 0 || pixel_bytes > max_shared_preview_pixel_bytes) return false;
  return geometry_fits(frame.width, frame.height, frame.stride, pixel_bytes);
}

// The header of `frame` (which frame_fits), acknowledged flag clear.
void write_header(std::span<std::byte, header_size> bytes, const PreviewFrame& frame) {
  const std::uint64_t pixel_bytes = frame.pixels.size();
  const std::uint64_t total = header_size + pixel_bytes;
  // Clears the gaps between fields and the tail of the colour mode, whose ending zero depends on
  // this.
  std::memset(bytes.data(), 0, header_size);
  std::memcpy(bytes.data() + at_magic, magic.data(), magic.size());
  store(bytes, at_version, header_version, 4);
  store(bytes, at_header_size, header_size, 4);
  // Four bytes are enough because frame_fits caps the pixels: at most 1073741824 + 120 =
  // 1073741944.
  store(bytes, at_total_size, total, 4);
  store(bytes, at_acknowledged, 0, 4);
  // The letter is a plain char: a byte above 0x7F is stored sign-extended.
  store(bytes, at_picture_type, static_cast<std::uint32_t>(static_cast<std::int32_t>(frame.picture_type)), 4);
  store(bytes, at_sequence, frame.sequence, 8);
  store(bytes, at_frame_index, frame.frame_index, 8);
  store(bytes, at_pixel_bytes, pixel_bytes, 8);
  store(bytes, at_width, static_cast<std::uint32_t>(frame.width), 4);
  store(bytes, at_height, static_cast<std::uint32_t>(frame.height), 4);
  store(bytes, at_stride, static_cast<std::uint32_t>(frame.stride), 4);
  store(bytes, at_pixel_format, static_cast<std::uint32_t>(frame.pixel_format), 4);
  store(bytes, at_tone_mapped, frame.tone_mapped ? 1 : 0, 1);
  // At most 47 bytes, so the field always ends with a zero byte.
  const std::size_t mode_bytes = std::min(frame.display_color_mode.size(), color_mode_field - 1);
  std::memcpy(bytes.data() + at_color_mode, frame.display_color_mode.data(), mode_bytes);
}

}  // namespace

struct SharedPreviewPublisher::Impl {
  platform::SharedMemory memory;
  // Kept outside the mapping, so sequence() does not read memory the other process can change.
  std::uint64_t sequence = 0;
};

// These members are defined here because unique_ptr can delete an Impl only where the type is
// complete. A moved-from publisher is empty, like a default one.
SharedPreviewPublisher::SharedPreviewPublisher() noexcept = default;
SharedPreviewPublisher::SharedPreviewPublisher(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
SharedPreviewPublisher::SharedPreviewPublisher(SharedPreviewPublisher&& other) noexcept = default;
SharedPreviewPublisher& SharedPreviewPublisher::operator=(SharedPreviewPublisher&& other) noexcept = default;
SharedPreviewPublisher::~SharedPreviewPublisher() = default;

std::optional<SharedPreviewPublisher> SharedPreviewPublisher::publish(std::string_view name,
                                                                      const PreviewFrame& frame) {
  if (!frame_fits(frame)) return std::nullopt;
  // Left uninitialised, as write_header clears it whole.
  std::array<std::byte, header_size> header;
  write_header(header, frame);
  // The order is the format: read_shared_preview expects the pixels right after the header. The
  // spans only refer to `header` and `frame`.
  const std::span<const std::byte> parts[] = {header, std::as_bytes(std::span(frame.pixels))};
  auto memory = platform::create_shared_memory_holding(object_name(name), parts);
  if (!memory) return std::nullopt;
  // Everything written is visible before the caller announces the picture.
  std::atomic_thread_fence(std::memory_order_release);

  return SharedPreviewPublisher(std::make_unique<Impl>(Impl{std::move(*memory), frame.sequence}));
}

bool SharedPreviewPublisher::valid() const { return impl_ != nullptr; }

// The acquire load pairs with the exchange in acknowledge_shared_preview.
bool SharedPreviewPublisher::acknowledged() const {
  if (!impl_) return false;
  return acknowledged_flag(impl_->memory.bytes()).load(std::memory_order_acquire) != 0;
}

std::uint64_t SharedPreviewPublisher::sequence() const { return impl_ ? impl_->sequence : 0; }

bool acknowledge_shared_preview(std::string_view name, std::uint64_t sequence) {
  auto memory = platform::open_shared_memory(object_name(name), true);
  if (!memory) return false;
  const std::span<std::byte> bytes = memory->bytes();
  if (bytes.size() < header_size) return false;
  // The sequence check keeps a late acknowledgement from marking a different picture that now uses
  // the name.
  if (!has_magic_and_version(bytes) || load(bytes, at_sequence, 8) != sequence) return false;
  // The old value is ignored, so acknowledging twice also returns true.
  acknowledged_flag(bytes).exchange(1, std::memory_order_acq_rel);
  return true;
}

std::shared_ptr<PreviewFrame> acquire_shared_preview(std::string_view name) {
  const auto memory = platform::open_shared_memory(object_name(name), false);
  if (!memory) return nullptr;
  return read_shared_preview(memory->bytes());
}

std::shared_ptr<PreviewFrame> read_shared_preview(std::span<const std::byte> bytes) {
  if (bytes.size() < header_size || !has_magic_and_version(bytes)) return nullptr;
  std::atomic_thread_fence(std::memory_order_acquire);

  const std::uint64_t total = load(bytes, at_total_size, 4);
  const std::uint64_t pixel_bytes = load(bytes, at_pixel_bytes, 8);
  const std::int32_t width = load_i32(bytes, at_width);
  const std::int32_t height = load_i32(bytes, at_height);
  const std::int32_t stride = load_i32(bytes, at_stride);
  // The object may be longer than `total`, but `total` must equal header plus pixels. The cap is
  // tested before that sum, since a pixel_bytes of 2^64 - 20 would wrap to 100.
  if (load(bytes, at_header_size, 4) != header_size || total > bytes.size() ||
      pixel_bytes > max_shared_preview_pixel_bytes || total != pixel_bytes + header_size ||
      !geometry_fits(width, height, stride, pixel_bytes)) {
    return nullptr;
  }

  // Fields the header does not carry, such as pts, the colour values and decode_backend, keep
  // their defaults.
  auto frame = std::make_shared<PreviewFrame>();
  // Only the low byte is read, which undoes the sign extension: E9 is stored as FFFFFFE9 and comes
  // back as E9.
  frame->picture_type = static_cast<char>(load(bytes, at_picture_type, 1));
  frame->sequence = load(bytes, at_sequence, 8);
  frame->frame_index = load(bytes, at_frame_index, 8);
  frame->width = width;
  frame->height = height;
  frame->stride = stride;
  frame->pixel_format = load_i32(bytes, at_pixel_format);
  frame->tone_mapped = load(bytes, at_tone_mapped, 1) != 0;
  const auto* mode = reinterpret_cast<const char*>(bytes.data() + at_color_mode);
  // The bound stops the scan at the field's end if another writer left no zero byte.
  frame->display_color_mode.assign(mode, strnlen(mode, color_mode_field));
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(bytes.data() + header_size);
  frame->pixels.assign(pixels, pixels + pixel_bytes);
  return frame;
}

bool write_shared_preview(std::span<std::byte> bytes, const PreviewFrame& frame) {
  if (!frame_fits(frame)) return false;
  // Both checks precede the first write, so neither copy can run past `bytes`.
  if (bytes.size() != header_size + frame.pixels.size()) return false;
  write_header(bytes.first<header_size>(), frame);
  std::memcpy(bytes.data() + header_size, frame.pixels.data(), frame.pixels.size());
  return true;
}

}  // namespace veltrane::core
