/*
 * A reader thread fills a ring of slots with packets and their digests, and next() empties it in
 * the same order. The two counters only grow, so their difference is the number of packets
 * waiting; the mutex guards them and the end state. The end of input or a failure is recorded
 * beside the ring and reported only once the ring is empty.
 */
#include "media/staging/legacy_packet_prefetch.h"

#include <exception>
#include <stdexcept>

#include "media/foundation/ffmpeg/ffmpeg_input.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

namespace veltrane::media {

PacketPrefetch::PacketPrefetch(AVFormatContext* input, std::size_t depth) : slots_(depth < 1 ? 1 : depth) {
  for (Slot& slot : slots_) {
    slot.packet.reset(av_packet_alloc());
    if (!slot.packet) throw std::runtime_error("staging packet allocation failed");
  }
  // Started last: a throw while a joinable thread exists in a half-built object would end the
  // program.
  reader_ = std::thread([this, input] { read(input); });
}

PacketPrefetch::~PacketPrefetch() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  emptied_.notify_all();
  // Waits for a read or hash in progress, since the reader still uses the slots and the input.
  reader_.join();
}

void PacketPrefetch::read(AVFormatContext* input) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  int status = packet ? 0 : AVERROR(ENOMEM);
  while (status >= 0) {
    status = ffmpeg::read_packet(input, packet.get());
    Sha256 payload{};
    if (status >= 0) {
      try {
        payload = digest(packet->data, packet->data ? static_cast<std::size_t>(packet->size) : 0);
      } catch (...) {
        // The packet whose hash failed is dropped, but those queued before it are still handed out
        // before next() rethrows.
        const std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        ended_ = true;
        filled_.notify_one();
        return;
      }
    }
    std::unique_lock lock(mutex_);
    // Leaving the loop releases the lock, which the block below takes again.
    if (status < 0) break;
    emptied_.wait(lock, [this] { return stopping_ || tail_ - head_ < slots_.size(); });
    if (stopping_) return;
    // Slots between the taken and the read ones belong to the caller's side alone.
    Slot& slot = slots_[tail_ % slots_.size()];
    av_packet_move_ref(slot.packet.get(), packet.get());
    slot.payload = payload;
    tail_ += 1;
    lock.unlock();
    filled_.notify_one();
  }
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    status_ = status;
  }
  filled_.notify_one();
}

int PacketPrefetch::next(AVPacket* packet, Sha256& payload) {
  std::unique_lock lock(mutex_);
  filled_.wait(lock, [this] { return head_ < tail_ || ended_; });
  // Nothing waiting here means the reader has ended, so further calls repeat the same answer.
  if (head_ == tail_) {
    if (error_) std::rethrow_exception(error_);
    return status_;
  }
  Slot& slot = slots_[head_ % slots_.size()];
  av_packet_move_ref(packet, slot.packet.get());
  payload = slot.payload;
  head_ += 1;
  lock.unlock();
  emptied_.notify_one();
  return 0;
}

}  // namespace veltrane::media
