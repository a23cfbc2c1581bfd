/*
 * Hands preview pictures from producers to consumers in two stages, each under its own lock: a
 * bounded queue, then a set of sequences awaiting acknowledgement.
 */
#include "core/preview_frame_transport.h"

#include <utility>

namespace veltrane::core {

PreviewFrameTransport::PreviewFrameTransport(std::uint64_t capacity) : capacity_(capacity) {}

bool PreviewFrameTransport::publish(std::shared_ptr<PreviewFrame> frame) {
  if (!frame) return false;
  std::unique_lock lock(queue_mutex_);
  if (queue_.size() >= capacity_) {
    lock.unlock();
    return false;  // the refused picture is released here, outside the lock
  }
  queue_.push_back(std::move(frame));
  frame_available_.notify_one();
  return true;
}

// The two locks are taken one after the other. The sequence enters the set before the picture is
// returned, so its consumer can acknowledge at once.
std::shared_ptr<PreviewFrame> PreviewFrameTransport::acquire() {
  std::shared_ptr<PreviewFrame> frame;
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return nullptr;
    frame = std::move(queue_.front());
    queue_.pop_front();
    space_available_.notify_one();
  }
  std::lock_guard lock(outstanding_mutex_);
  outstanding_.insert(frame->sequence);
  return frame;
}

// A repeated sequence counts once.
bool PreviewFrameTransport::acknowledge(std::uint64_t sequence) {
  std::lock_guard lock(outstanding_mutex_);
  return outstanding_.erase(sequence) > 0;
}

}  // namespace veltrane::core
