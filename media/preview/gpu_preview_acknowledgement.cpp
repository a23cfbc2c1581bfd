/*
 * Builds two event names from one token, creates both events for the polling side and sets one of
 * them for the answering side. Both sides go through event_name, so they agree on the names and on
 * which tokens are usable. The object keeps its events until it is destroyed; signal is static and
 * needs only the token.
 */
#include "media/preview/gpu_preview_acknowledgement.h"

#include <optional>

#include "platform/named_event.h"

namespace veltrane::media::preview {

namespace {

constexpr std::size_t max_token = 200;

bool usable_token(std::string_view token) {
  if (token.empty() || token.size() > max_token) return false;
  for (const char c : token) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> event_name(std::string_view token, bool ok) {
  if (!usable_token(token)) return std::nullopt;
  return std::string(token) + (ok ? "-gpu-ok" : "-gpu-failed");
}

}  // namespace

struct GpuPreviewAcknowledgement::Events {
  std::optional<platform::NamedEvent> ok_event;
  std::optional<platform::NamedEvent> failed_event;
};

GpuPreviewAcknowledgement::GpuPreviewAcknowledgement(std::string_view token) : events_(std::make_unique<Events>()) {
  const std::optional<std::string> ok_name = event_name(token, true);
  if (!ok_name) return;
  events_->ok_event = platform::NamedEvent::create(*ok_name);
  if (!events_->ok_event) return;
  // Reached only when the token passed the check above, so the second name exists.
  events_->failed_event = platform::NamedEvent::create(*event_name(token, false));
}

GpuPreviewAcknowledgement::~GpuPreviewAcknowledgement() = default;

bool GpuPreviewAcknowledgement::valid() const { return events_->ok_event && events_->failed_event; }

int GpuPreviewAcknowledgement::poll() const {
  if (!valid()) return -1;
  const std::optional<bool> ok = events_->ok_event->is_set();
  // The ok event is looked at first, which lets a confirmation win over a failure.
  if (ok && *ok) return 1;
  const std::optional<bool> failed = events_->failed_event->is_set();
  // An event whose state cannot be read counts as failed, so the caller does not wait on it
  // forever.
  if (!ok || !failed || *failed) return -1;
  return 0;
}

bool GpuPreviewAcknowledgement::signal(std::string_view token, bool ok) {
  const std::optional<std::string> name = event_name(token, ok);
  return name && platform::set_named_event(*name);
}

}  // namespace veltrane::media::preview
