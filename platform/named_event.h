#pragma once
// Named manual-reset events of this user: the Linux form of the session's
// named events. An event is the POSIX named semaphore `/veltranium-<uid>-<name>`
// (names of 1 to 211 letters, digits, '.', '_', '-'): created exclusively with
// mode 0600 and value 0, set by a post, seen as set while its value is above
// 0. Looking never takes the value down, so the event stays set.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>


namespace veltrane::platform {

inline constexpr std::size_t max_named_event_name = 211;

// The creator's end of an event; its destructor removes the name.
class NamedEvent {
 public:
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  // A new event, not set. None when the name is invalid or already exists
  // (the existing event is left as it is) or the system refuses.
  static std::optional<NamedEvent> create(std::string_view name);

  // The event has been set; none when its state cannot be read.
  std::optional<bool> is_set() const;

 private:
  NamedEvent(void* semaphore, std::string object) : semaphore_(semaphore), object_(std::move(object)) {}
  void release() noexcept;
  void* semaphore_ = nullptr;
  std::string object_;
};

// Sets the existing event `name`; false when the name is invalid, no such
// event exists or the post fails.
bool set_named_event(std::string_view name);

}  // namespace veltrane::platform
