#pragma once
// Named POSIX shared memory of this user: the Linux form of a named,
// pagefile-backed file mapping in the session namespace. Objects are named
// `/veltranium-<uid>-<name>`, created exclusively with mode 0600 and removed
// only by their creator; an opener accepts only objects of this user.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::platform {

inline constexpr std::size_t max_shared_memory_name = 200;

// A mapped view of a whole object. The creator's view removes the name when
// it is destroyed; mappings that others hold stay valid until they unmap.
class SharedMemory {
 public:
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  std::span<std::byte> bytes() const { return {static_cast<std::byte*>(view_), size_}; }

 private:
  friend std::optional<SharedMemory> create_shared_memory(std::string_view, std::size_t);
  friend std::optional<SharedMemory> open_shared_memory(std::string_view, bool);
  friend std::optional<SharedMemory> create_shared_memory_holding(std::string_view,
                                                                  std::span<const std::span<const std::byte>>);
  SharedMemory(void* view, std::size_t size, std::string owned_name)
      : view_(view), size_(size), owned_name_(std::move(owned_name)) {}
  void release() noexcept;
  void* view_ = nullptr;
  std::size_t size_ = 0;
  std::string owned_name_;  // set only in the creator's view
};

// Creates the object `name` (1 to 200 letters, digits, '.', '_', '-') of
// `size` bytes, zero-filled and mapped read-write. Empty when the name is
// invalid or taken, or the memory cannot be reserved (it is reserved up
// front, so writing into the view never faults for lack of space).
std::optional<SharedMemory> create_shared_memory(std::string_view name, std::size_t size);

// Creates the object `name` holding exactly `parts` one after the other,
// mapped read-write; the first part is written last, so an opener that finds
// it finds the rest in place. The bytes go in through write(2), not the view:
// the kernel fills the new pages itself, which on a virtual machine costs a
// fraction of first touching a fresh mapping (about 9 against 50 ms for 8 MB
// here). Empty when the name is invalid or taken, the parts are empty, or
// they cannot all be written (a full file system); the name is then free.
std::optional<SharedMemory> create_shared_memory_holding(std::string_view name,
                                                         std::span<const std::span<const std::byte>> parts);

// Maps the whole existing object `name`, read-only or read-write. Empty when
// the name is invalid, the object is absent, empty, or not this user's.
std::optional<SharedMemory> open_shared_memory(std::string_view name, bool writable);

}  // namespace veltrane::platform
