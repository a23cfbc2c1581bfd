#pragma once
// Decoded pictures hashed on worker threads beside the decode: the decoder's
// frame is taken by reference (no copy of the pixels), and the pictures come
// back on the calling thread with their digests in the order they were added,
// so what a caller sees is the same as hashing each picture as it passes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/staging/legacy_picture_scan.h"

struct AVFrame;

namespace veltrane::media::staging {

class PictureHashQueue {
 public:
  using Delivery = std::function<void(const AVFrame& picture, std::uint64_t ordinal, const Sha256& pixels)>;

  // `workers` threads hash; at most `depth` pictures wait or are hashed at once.
  PictureHashQueue(const Delivery& deliver, unsigned workers, std::size_t depth);
  // Stops the workers and drops the pictures not yet delivered.
  ~PictureHashQueue();
  PictureHashQueue(const PictureHashQueue&) = delete;
  PictureHashQueue& operator=(const PictureHashQueue&) = delete;

  // Takes the picture's reference (`picture` is left blank), then hands back
  // every picture already hashed; waits for the oldest while the queue is full.
  void add(AVFrame* picture, std::uint64_t ordinal);

  // Hands back every picture still queued, waiting for their digests.
  void finish();

  // Whether a delivery threw (a digest failure or the callback's exception):
  // nothing more is delivered then.
  bool failed() const { return failed_; }

 private:
  struct Slot {
    ffmpeg::FrameHandle frame;
    std::uint64_t ordinal = 0;
    Sha256 pixels{};
    std::exception_ptr error;
    bool done = false;
  };

  // Delivers the oldest picture; false when `wait` is false and its digest is not ready.
  bool deliver_oldest(bool wait);
  void work();
  void stop();

  const Delivery& deliver_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable hashed_;
  // Sequence numbers: the next picture to deliver, to hash and to add. Only
  // the calling thread changes `head_`.
  std::uint64_t head_ = 0;
  std::uint64_t next_to_hash_ = 0;
  std::uint64_t tail_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace veltrane::media::staging
