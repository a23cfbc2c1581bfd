/*
 * The calling thread adds pictures to a ring and delivers them, while workers claim slots in order
 * and hash them outside the lock. The counters keep head_ <= next_to_hash_ <= tail_, so a slot is
 * reused only after its delivery. Digests may finish out of order, but delivery always waits on
 * the oldest slot.
 */
#include "media/staging/legacy_picture_hashing.h"

#include <stdexcept>

extern "C" {
#include <libavutil/frame.h>
}

namespace veltrane::media::staging {

// Only a reference to `deliver` is kept, so the callable must outlive the queue.
PictureHashQueue::PictureHashQueue(const Delivery& deliver, unsigned workers, std::size_t depth)
    : deliver_(deliver), slots_(depth < 1 ? 1 : depth) {
  for (Slot& slot : slots_) {
    slot.frame.reset(av_frame_alloc());
    if (!slot.frame) throw std::runtime_error("picture queue allocation failed");
  }
  try {
    for (unsigned i = 0; i < (workers < 1 ? 1 : workers); ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // The destructor does not run for a constructor that throws, so threads already started are
    // joined here.
    stop();
    throw;
  }
}

PictureHashQueue::~PictureHashQueue() { stop(); }

void PictureHashQueue::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void PictureHashQueue::add(AVFrame* picture, std::uint64_t ordinal) {
  while (tail_ - head_ == slots_.size()) deliver_oldest(true);
  Slot& slot = slots_[tail_ % slots_.size()];
  av_frame_move_ref(slot.frame.get(), picture);
  slot.ordinal = ordinal;
  slot.error = nullptr;
  slot.done = false;
  {
    const std::lock_guard lock(mutex_);
    // Raised only after the slot is filled, because this is what lets a worker claim it.
    tail_ += 1;
  }
  queued_.notify_one();
  while (head_ != tail_ && deliver_oldest(false)) {
  }
}

void PictureHashQueue::finish() {
  while (head_ != tail_) deliver_oldest(true);
}

bool PictureHashQueue::deliver_oldest(bool wait) {
  Slot& slot = slots_[head_ % slots_.size()];
  {
    std::unique_lock lock(mutex_);
    if (wait) {
      hashed_.wait(lock, [&slot] { return slot.done; });
    } else if (!slot.done) {
      return false;
    }
  }
  // Stays set when the digest failed or the callback throws.
  failed_ = true;
  if (slot.error) std::rethrow_exception(slot.error);
  deliver_(*slot.frame, slot.ordinal, slot.pixels);
  failed_ = false;
  av_frame_unref(slot.frame.get());
  // Skipped when the delivery throws: the picture stays the oldest and another call would deliver
  // it again, so check failed() before finish().
  head_ += 1;
  return true;
}

void PictureHashQueue::work() {
  while (true) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || next_to_hash_ < tail_; });
      // Stopping wins over pictures still queued, which are left unhashed.
      if (stopping_) return;
      slot = &slots_[next_to_hash_ % slots_.size()];
      next_to_hash_ += 1;
    }
    // Slots between the delivered and the added ones belong to the workers alone until done.
    try {
      slot->pixels = picture_digest(*slot->frame);
    } catch (...) {
      slot->error = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      // Set under the mutex, so a caller that sees it also sees the digest or error written
      // before.
      slot->done = true;
    }
    hashed_.notify_all();
  }
}

}  // namespace veltrane::media::staging
