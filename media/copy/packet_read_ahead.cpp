#include "media/copy/packet_read_ahead.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::copy {
namespace {

// Small packets (audio, text) wake a waiting user after this many.
constexpr std::size_t kBatchPackets = 32;

}  // namespace

PacketReadAhead::PacketReadAhead(AVFormatContext* input, std::size_t bytes_ahead, PacketReader reader)
    : input_(input), limit_(bytes_ahead), reader_(reader), inline_(input == nullptr || (input->ctx_flags & AVFMTCTX_NOHEADER) != 0) {
  if (inline_ && ffmpeg::reads_pes_audio(input)) continuous_.emplace(input);
  if (!inline_) thread_ = std::thread([this] { run(); });
}

PacketReadAhead::~PacketReadAhead() { stop(); }

void PacketReadAhead::run() {
  for (;;) {
    ffmpeg::PacketHandle packet(av_packet_alloc());
    const int status = packet ? reader_(input_, packet.get()) : AVERROR(ENOMEM);
    std::unique_lock lock(mutex_);
    if (status < 0) {
      end_status_ = status;
      arrived_.notify_one();
      return;
    }
    const auto size = static_cast<std::size_t>(std::max(0, packet->size));
    queue_.push_back(std::move(packet));
    queued_bytes_ += size;
    // Each side lets the other gather a batch before waking it, so that the
    // two threads do not wake each other for every packet: a waiting user
    // a quarter of the queue, the reading a queue let down to half.
    if (reader_waiting_ && (queued_bytes_ >= limit_ / 4 || queue_.size() >= kBatchPackets)) arrived_.notify_one();
    if (queued_bytes_ >= limit_) {
      filler_waiting_ = true;
      room_.wait(lock, [this] { return stopping_ || queued_bytes_ <= limit_ / 2; });
      filler_waiting_ = false;
    }
    if (stopping_) return;
  }
}

int PacketReadAhead::read(AVPacket* packet) {
  if (inline_) {
    if (input_ == nullptr || stopping_) return AVERROR_EXIT;
    return continuous_ ? continuous_->read(packet) : reader_(input_, packet);
  }
  std::unique_lock lock(mutex_);
  reader_waiting_ = true;
  arrived_.wait(lock, [this] { return !queue_.empty() || end_status_ != 0 || stopping_; });
  reader_waiting_ = false;
  if (queue_.empty()) return end_status_ != 0 ? end_status_ : AVERROR_EXIT;
  ffmpeg::PacketHandle front = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= static_cast<std::size_t>(std::max(0, front->size));
  if (filler_waiting_ && queued_bytes_ <= limit_ / 2) room_.notify_one();
  lock.unlock();
  av_packet_move_ref(packet, front.get());
  return 0;
}

void PacketReadAhead::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    room_.notify_one();
    arrived_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  queue_.clear();
  queued_bytes_ = 0;
}

}  // namespace veltrane::media::copy
