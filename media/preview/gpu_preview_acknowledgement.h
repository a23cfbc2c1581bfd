#pragma once
// The worker's end of the pair of named events through which the display
// answers for one announced GPU picture: "<token>-gpu-ok" or
// "<token>-gpu-failed". The worker creates the pair before it announces the
// picture and polls it; the display sets one with `signal`. A token is 1 to
// 200 of A-Z, a-z, 0-9, '-' and '_'; any other gives no events.

#include <memory>
#include <string>
#include <string_view>

namespace veltrane::media::preview {

class GpuPreviewAcknowledgement {
 public:
  struct Events;

  // Creates both events, not set. An event whose name already exists (a
  // stale pair of a killed run, or a second object for a live token) is left
  // alone and stays unset here, which makes the acknowledgement invalid.
  explicit GpuPreviewAcknowledgement(std::string_view token);
  ~GpuPreviewAcknowledgement();
  GpuPreviewAcknowledgement(const GpuPreviewAcknowledgement&) = delete;
  GpuPreviewAcknowledgement& operator=(const GpuPreviewAcknowledgement&) = delete;

  bool valid() const;
  // 1 confirmed (also when both are set), -1 failed or invalid, 0 pending.
  // Never resets an event.
  int poll() const;

  // The display's answer for `token`; false when the token is unusable, the
  // event does not exist or cannot be set.
  static bool signal(std::string_view token, bool ok);

 private:
  std::unique_ptr<Events> events_;
};

}  // namespace veltrane::media::preview
