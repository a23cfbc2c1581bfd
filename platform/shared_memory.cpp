#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/object_names.h"

namespace veltrane::platform {

namespace {

// Closes a descriptor when the scope ends; the mapping outlives it.
struct ScopedDescriptor {
  int fd;
  ~ScopedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      owned_name_(std::exchange(other.owned_name_, {})) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    release();
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owned_name_ = std::exchange(other.owned_name_, {});
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

void SharedMemory::release() noexcept {
  if (view_ != nullptr) ::munmap(view_, size_);
  if (!owned_name_.empty()) ::shm_unlink(owned_name_.c_str());
  view_ = nullptr;
  size_ = 0;
  owned_name_.clear();
}

std::optional<SharedMemory> create_shared_memory(std::string_view name, std::size_t size) {
  const auto object = user_object_name(name, max_shared_memory_name);
  if (!object || size == 0) return std::nullopt;
  const ScopedDescriptor descriptor{::shm_open(object->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (descriptor.fd < 0) return std::nullopt;
  // From here on the name is ours: every refusal removes it again.
  // posix_fallocate reserves the pages, so a full /dev/shm is a refusal here
  // instead of a SIGBUS while the pixels are copied.
  if (::fchmod(descriptor.fd, 0600) != 0 || ::posix_fallocate(descriptor.fd, 0, static_cast<off_t>(size)) != 0) {
    ::shm_unlink(object->c_str());
    return std::nullopt;
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, descriptor.fd, 0);
  if (view == MAP_FAILED) {
    ::shm_unlink(object->c_str());
    return std::nullopt;
  }
  return SharedMemory(view, size, *object);
}

std::optional<SharedMemory> create_shared_memory_holding(std::string_view name,
                                                         std::span<const std::span<const std::byte>> parts) {
  const auto object = user_object_name(name, max_shared_memory_name);
  std::size_t size = 0;
  for (const std::span<const std::byte> part : parts) size += part.size();
  if (!object || size == 0) return std::nullopt;
  const ScopedDescriptor descriptor{::shm_open(object->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (descriptor.fd < 0) return std::nullopt;
  // From here on the name is ours: every refusal removes it again.
  const auto refuse = [&object] {
    ::shm_unlink(object->c_str());
    return std::nullopt;
  };
  if (::fchmod(descriptor.fd, 0600) != 0) return refuse();
  // Last part first: whoever opens the object by its name and finds the first
  // part (a header) finds everything behind it already in place.
  std::size_t end = size;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    const std::size_t start = end - part->size();
    for (std::size_t done = 0; done < part->size();) {
      const ssize_t wrote = ::pwrite(descriptor.fd, part->data() + done, part->size() - done,
                                     static_cast<off_t>(start + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return refuse();
      done += static_cast<std::size_t>(wrote);
    }
    end = start;
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor.fd, 0);
  if (view == MAP_FAILED) return refuse();
  return SharedMemory(view, size, *object);
}

std::optional<SharedMemory> open_shared_memory(std::string_view name, bool writable) {
  const auto object = user_object_name(name, max_shared_memory_name);
  if (!object) return std::nullopt;
  const ScopedDescriptor descriptor{::shm_open(object->c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0)};
  if (descriptor.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(descriptor.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size <= 0) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* view = ::mmap(nullptr, size, protection, MAP_SHARED, descriptor.fd, 0);
  if (view == MAP_FAILED) return std::nullopt;
  return SharedMemory(view, size, {});
}

}  // namespace veltrane::platform
