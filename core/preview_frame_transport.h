#pragma once
// A bounded in-process hand-over of preview pictures: producers publish
// without waiting (a full queue refuses the newest picture), consumers take
// the oldest without waiting and later acknowledge it by its sequence, held
// against the set of sequences handed out and not yet acknowledged. Safe for
// several producers and consumers; any waiting is the caller's affair.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/preview_frame.h"

namespace veltrane::core {

class PreviewFrameTransport {
 public:
  explicit PreviewFrameTransport(std::uint64_t capacity);
  PreviewFrameTransport(const PreviewFrameTransport&) = delete;
  PreviewFrameTransport& operator=(const PreviewFrameTransport&) = delete;

  // False for a null picture or a full queue (capacity 0 is always full).
  bool publish(std::shared_ptr<PreviewFrame> frame);
  // The oldest queued picture, or null; its sequence becomes outstanding.
  std::shared_ptr<PreviewFrame> acquire();
  // True when `sequence` was outstanding; it no longer is.
  bool acknowledge(std::uint64_t sequence);

 private:
  const std::uint64_t capacity_;
  std::mutex queue_mutex_;
  // Signalled for waiters of the caller's own; nothing here waits on them.
  std::condition_variable_any frame_available_;
  std::condition_variable_any space_available_;
  std::deque<std::shared_ptr<PreviewFrame>> queue_;
  // Never held together with queue_mutex_.
  std::mutex outstanding_mutex_;
  std::unordered_set<std::uint64_t> outstanding_;
};

}  // namespace veltrane::core
