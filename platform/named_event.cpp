/*
 * Builds a manual-reset event on a POSIX named semaphore whose value nothing here takes down: the
 * creator makes it at 0, a setter finds it by name and posts, and the creator polls the value
 * without waiting. Both sides form the kernel name through user_object_name, so they meet only
 * under the same effective user id. The creating object also unlinks the name when it is released.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <semaphore.h>

#include <utility>

#include "platform/object_names.h"

namespace veltrane::platform {

// The source keeps a null semaphore, so its destructor neither closes nor unlinks what now belongs
// here.
NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)), object_(std::exchange(other.object_, {})) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    // The event held so far loses its name before the new one is taken over.
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    object_ = std::exchange(other.object_, {});
  }
  return *this;
}

NamedEvent::~NamedEvent() { release(); }

void NamedEvent::release() noexcept {
  if (semaphore_ != nullptr) {
    ::sem_close(static_cast<sem_t*>(semaphore_));
    ::sem_unlink(object_.c_str());
  }
  semaphore_ = nullptr;
  object_.clear();
}

std::optional<NamedEvent> NamedEvent::create(std::string_view name) {
  const std::optional<std::string> object = user_object_name(name, max_named_event_name);
  if (!object) return std::nullopt;
  sem_t* semaphore = ::sem_open(object->c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (semaphore == SEM_FAILED) return std::nullopt;  // EEXIST: someone else's event, never removed here
  return NamedEvent(semaphore, *object);
}

std::optional<bool> NamedEvent::is_set() const {
  int value = 0;
  if (semaphore_ == nullptr || ::sem_getvalue(static_cast<sem_t*>(semaphore_), &value) != 0) return std::nullopt;
  return value > 0;
}

bool set_named_event(std::string_view name) {
  const std::optional<std::string> object = user_object_name(name, max_named_event_name);
  if (!object) return false;
  sem_t* semaphore = ::sem_open(object->c_str(), 0);
  if (semaphore == SEM_FAILED) return false;
  const bool posted = ::sem_post(semaphore) == 0;
  ::sem_close(semaphore);
  return posted;
}

}  // namespace veltrane::platform
