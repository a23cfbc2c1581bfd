#pragma once
// Preview pictures handed to another process through named shared memory.
// For each picture the producer creates a new object under a caller-chosen
// name holding a 120-byte little-endian header ("VTP6") and the packed pixels,
// and keeps it until the consumer has set the header's acknowledged flag or
// the producer gives up. The consumer side (acquire, acknowledge) serves the
// editor's window and tests.
//
// A mapping name is 1 to 200 letters, digits, '.', '_' or '-', optionally
// written with the prefix Local\ ; any other name is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/preview_frame.h"

namespace veltrane::core {

inline constexpr std::uint64_t max_shared_preview_pixel_bytes = 1073741824;

class SharedPreviewPublisher {
 public:
  struct Impl;

  SharedPreviewPublisher() noexcept;
  explicit SharedPreviewPublisher(std::unique_ptr<Impl> impl) noexcept;
  SharedPreviewPublisher(SharedPreviewPublisher&& other) noexcept;
  SharedPreviewPublisher& operator=(SharedPreviewPublisher&& other) noexcept;
  SharedPreviewPublisher(const SharedPreviewPublisher&) = delete;
  SharedPreviewPublisher& operator=(const SharedPreviewPublisher&) = delete;
  // Unmaps the picture and removes its name; a consumer that still has it
  // mapped keeps a valid copy of the memory.
  ~SharedPreviewPublisher();

  // Puts `frame` under `name`. Empty when the frame has no pixels or more than
  // 1 GiB of them, a width, height or stride below 1, rows (stride x height)
  // that do not fit its pixels, when the name is invalid or taken, or the
  // memory cannot be had.
  static std::optional<SharedPreviewPublisher> publish(std::string_view name, const PreviewFrame& frame);

  bool valid() const;
  // The consumer has acknowledged the picture (false when empty).
  bool acknowledged() const;
  // Sequence of the published picture (0 when empty).
  std::uint64_t sequence() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets the acknowledged flag of the picture under `name` when its header is a
// "VTP6" version 1 header of picture `sequence`.
bool acknowledge_shared_preview(std::string_view name, std::uint64_t sequence);

// A copy of the picture under `name`, or null when it is absent, not this
// user's, or its header is not a complete "VTP6" version 1 header whose sizes
// fit the object (header and pixels within it, rows within the pixels).
std::shared_ptr<PreviewFrame> acquire_shared_preview(std::string_view name);

// The picture held by the bytes of a mapped object (the whole object: header,
// then pixels), with the same checks as acquire_shared_preview; null when they
// fail. The object's bytes come from another process and may be anything.
std::shared_ptr<PreviewFrame> read_shared_preview(std::span<const std::byte> object);

// Writes the header and pixels of `frame` into `object`, acknowledged flag
// clear. False (nothing written) unless the frame passes the checks of publish
// and `object` is exactly header plus pixels long.
bool write_shared_preview(std::span<std::byte> object, const PreviewFrame& frame);

}  // namespace veltrane::core
